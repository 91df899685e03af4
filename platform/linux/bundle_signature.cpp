/*
 * Signs a bundle folder with an Ed25519 key and later checks that the folder still holds exactly
 * what was signed. Signing walks the bundle, hashes its files into a JSON manifest, signs the
 * manifest's bytes and writes manifest, signature and raw public key into a signature folder
 * inside the bundle. Checking runs the other way: it proves the manifest against the stored key,
 * then walks the bundle again and compares names and hashes. Both sides share the same walk and
 * the same hashing, so they agree on which files count. A byte budget and an optional deadline
 * bound the work of a check.
 */
#include "platform/bundle_signature.h"

#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"
#include "platform/bundle_manifest.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The manifest names each file and its contents, not its mode: every copy that runs as root is
// made by an installer that sets the modes itself (folders and programs 0755, other files 0644),
// so a mode changed in the user's bundle never reaches it, and signing modes would make a bundle
// copied under another umask read as tampered with.
constexpr int manifestFormat = 1;
constexpr std::size_t ed25519KeyLength = 32;
constexpr std::size_t ed25519SignatureLength = 64;
// Far beyond any real manifest; keeps a damaged one from exhausting memory.
constexpr std::size_t maximumManifestSize = 16 * 1024 * 1024;

// The three deleters let the OpenSSL objects live in unique_ptr, so an early return or a throw
// frees them without any cleanup code at that place.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Owns the descriptor and closes it once, hence no copying. A negative value is accepted, so the
// result of open() can be wrapped first and tested afterwards.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Reads a regular file without following a link, up to `limit` bytes; nothing on any failure.
std::optional<Bytes> readRegularFile(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer. The type and size are
  // then taken from the open descriptor, not the path, so they describe the very file that is
  // read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > limit)
    return std::nullopt;
  Bytes data;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      return data;
    data.insert(data.end(), buffer, buffer + n);
    // The size from fstat is only a first test; a file that grows during the read is caught here,
    // after at most one buffer beyond the limit.
    if (data.size() > limit)
      return std::nullopt;
  }
}

// Without a deadline this is always false. The steady clock is used so that setting the system
// time neither shortens nor extends a check.
bool pastDeadline(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// SHA-256 of a regular file, read without following a link and without waiting on anything that
// is not one (a file swapped for a pipe); nothing when it cannot be read within `budget` bytes.
std::optional<std::string> hashFile(const fs::path& path, std::uintmax_t& budget,
                                    const std::optional<std::chrono::steady_clock::time_point>&
                                        deadline) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > budget)
    return std::nullopt;
  // The budget is shared by the files of one run and shrinks only on success. With 100 bytes left,
  // a file of 60 leaves 40, and a following file of 50 is refused by its size before anything of
  // it is read.
  auto hash = boundedSha256(fd.get(), budget, deadline);
  if (hash)
    budget -= static_cast<std::uintmax_t>(info.st_size);
  return hash;
}

// Throws when hashing fails, unlike boundedSha256, which returns nothing. It serves for the public
// key, whose hash is the team identifier.
std::string sha256Hex(ByteView data) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw BundleSigningError("SHA-256 is not available");
  return hexString(ByteView(digest, length));
}

// Every regular file of the bundle (its signature folder excepted) by its path relative to the
// bundle, with '/' between components. A link or special file makes the walk fail with its
// path in `problem`, because a link could point the signed name at unsigned content.
std::optional<std::map<std::string, fs::path>>
bundleFiles(const fs::path& bundle, std::string& problem,
            const std::optional<std::chrono::steady_clock::time_point>& deadline = std::nullopt) {
  // Keyed by relative path, so the files come in sorted order on each run, whatever order the file
  // system lists them in.
  std::map<std::string, fs::path> files;
  std::error_code error;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, error);
  if (error) {
    problem = "bundle cannot be read";
    return std::nullopt;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (pastDeadline(deadline)) {
      problem = "check took too long";
      return std::nullopt;
    }
    if (error) {
      problem = "bundle cannot be read";
      return std::nullopt;
    }
    const auto relative = it->path().lexically_relative(bundle).generic_string();
    // Only a folder of this name directly in the bundle is left out; one deeper down is walked
    // like any other. Skipping the entry alone would still descend into it, so recursion is
    // switched off for it as well.
    if (it.depth() == 0 && it->path().filename() == bundleSignatureFolder) {
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status describes the link itself. A status that follows links would report a link to
    // a file as a regular file and let it through.
    const auto status = it->symlink_status(error);
    if (error) {
      problem = "bundle cannot be read";
      return std::nullopt;
    }
    // Folders get no entry of their own; they show up only in the paths of the files below them.
    if (fs::is_directory(status))
      continue;
    if (!fs::is_regular_file(status)) {
      problem = "not a regular file: " + relative;
      return std::nullopt;
    }
    files.emplace(relative, it->path());
  }
  return files;
}

BundleSignatureCheck broken(std::string problem) {
  BundleSignatureCheck check;
  check.signing = BundleSigning::broken;
  check.problem = std::move(problem);
  return check;
}

// An empty text passes, so the caller tests the length too.
bool isLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

std::optional<std::string>
boundedSha256(int fd, std::uintmax_t maximumBytes,
              std::optional<std::chrono::steady_clock::time_point> deadline,
              std::size_t pieceSize) {
  // The size is tested before the first read, so a file already over the bound costs no hashing.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > maximumBytes)
    return std::nullopt;
  MdCtx context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  std::uintmax_t read = 0;
  // Large pieces are read into the heap: a 1 MiB piece has no place on a thread's stack.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(pieceSize, 1));
  for (;;) {
    if (pastDeadline(deadline))
      return std::nullopt;
    // pread with an explicit offset starts at the beginning of the file wherever the descriptor's
    // own position stands, and leaves that position unchanged. A short read is fine: the offset
    // advances by what really arrived.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(read));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      break;
    // A file that grows while it is read is held to the same bound.
    read += static_cast<std::uintmax_t>(n);
    if (read > maximumBytes)
      return std::nullopt;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1)
      return std::nullopt;
  }
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    return std::nullopt;
  return hexString(ByteView(digest, length));
}

BundleSignatureCheck checkBundleSignature(const fs::path& bundle) {
  return checkSignedBundle(bundle).check;
}

SignedBundle checkSignedBundle(const fs::path& bundle) {
  return checkSignedBundle(bundle, BundleCheckLimits{});
}

SignedBundle checkSignedBundle(const fs::path& bundle, const BundleCheckLimits& limits) {
  // Hides the helper of the same name, hence the qualified call inside. A broken result carries an
  // empty hash list, so no caller gets hashes from a bundle that failed.
  const auto broken = [](std::string problem) {
    return SignedBundle{tamberlyn::broken(std::move(problem)), {}};
  };
  const fs::path folder = bundle / bundleSignatureFolder;
  struct stat folderInfo {};
  if (::lstat(folder.c_str(), &folderInfo) != 0) {
    // Only a folder that does not exist means unsigned. Any other error counts as broken, so an
    // unreadable signature is not mistaken for a bundle that never had one.
    if (errno == ENOENT) {
      SignedBundle absent;
      absent.check.signing = BundleSigning::absent;
      return absent;
    }
    return broken("signature folder cannot be read");
  }
  // lstat was used above, so a link to a folder also ends here.
  if (!S_ISDIR(folderInfo.st_mode))
    return broken("signature folder is not a folder");
  // Nothing but the signature's own files: anything else there would be signed by no one and
  // still travel with every copy of the bundle.
  {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const auto name = it->path().filename().string();
      if ((name != bundleManifestFile && name != bundleSignatureFile &&
           name != bundlePublicKeyFile) ||
          ++count > 3)
        return broken("unsigned file in the signature folder: " + name);
    }
    // An error makes the iterator equal to the end and stops the loop, so it has to be looked at
    // afterwards; otherwise a half-read folder would pass.
    if (error)
      return broken("signature folder cannot be read");
  }

  // The limits for key and signature are their exact lengths: a key file of 33 bytes is refused
  // while reading, one of 31 bytes by the size test below.
  const auto publicKey = readRegularFile(folder / bundlePublicKeyFile, ed25519KeyLength);
  const auto signature = readRegularFile(folder / bundleSignatureFile, ed25519SignatureLength);
  const auto manifest = readRegularFile(folder / bundleManifestFile, maximumManifestSize);
  if (!publicKey || publicKey->size() != ed25519KeyLength)
    return broken("public key missing or damaged");
  if (!signature || signature->size() != ed25519SignatureLength)
    return broken("signature missing or damaged");
  if (!manifest)
    return broken("manifest missing or too large");

  // The signature is checked before a byte of the manifest is interpreted.
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey->data(), publicKey->size()));
  // No digest is named because Ed25519 does its own hashing. It also works only in one call over
  // the whole message, which is why the manifest is held in memory.
  MdCtx context(EVP_MD_CTX_new());
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(context.get(), signature->data(), signature->size(), manifest->data(),
                       manifest->size()) != 1)
    return broken("signature does not verify");
  // The signer is known from here on: one that is not accepted is refused before anything more
  // of the bundle is read.
  const std::string team = sha256Hex(*publicKey);
  // An empty team list accepts any signer; the result then still names the team, and the caller
  // decides what it means.
  if (!limits.teams.empty() &&
      std::find(limits.teams.begin(), limits.teams.end(), team) == limits.teams.end())
    return broken("signed by another team");

  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so falls to the next test.
  const Json parsed = Json::parse(manifest->begin(), manifest->end(), nullptr, false);
  if (!parsed.is_object())
    return broken("manifest is not a JSON object");
  const auto format = parsed.find("format");
  const auto identifier = parsed.find("identifier");
  const auto listed = parsed.find("files");
  if (format == parsed.end() || !format->is_number_integer() ||
      format->get<std::int64_t>() != manifestFormat)
    return broken("manifest format unknown");
  if (identifier == parsed.end() || !identifier->is_string())
    return broken("manifest has no identifier");
  if (listed == parsed.end() || !listed->is_object())
    return broken("manifest has no file list");

  std::string problem;
  const auto files = bundleFiles(bundle, problem, limits.deadline);
  if (!files)
    return broken(problem);
  // Equal counts plus a lookup of each file found prove that both sets are the same. Files a and b
  // against a manifest of a and c have equal counts, but b has no entry; a manifest that also
  // lists c on top of a and b fails here.
  if (files->size() != listed->size())
    return broken("files added or missing");
  std::uintmax_t budget = limits.maximumBytes;
  for (const auto& [relative, path] : *files) {
    if (pastDeadline(limits.deadline))
      return broken("check took too long");
    const auto entry = listed->find(relative);
    if (entry == listed->end() || !entry->is_string())
      return broken("unsigned file: " + relative);
    const auto& expected = entry->get_ref<const std::string&>();
    // A SHA-256 has 32 bytes, so 64 hex digits. Only lower case is accepted because the comparison
    // below is by plain text.
    if (expected.size() != 64 || !isLowerHex(expected))
      return broken("manifest damaged");
    const auto actual = hashFile(path, budget, limits.deadline);
    // An empty result does not say why hashing stopped, so the deadline is asked again to choose
    // the message.
    if (!actual)
      return broken(pastDeadline(limits.deadline) ? std::string("check took too long")
                                                  : "file cannot be read or too large: " +
                                                        relative);
    if (*actual != expected)
      return broken("file changed: " + relative);
  }

  SignedBundle result;
  result.check.signing = BundleSigning::valid;
  result.check.identifier = identifier->get<std::string>();
  result.check.teamIdentifier = team;
  // Each value is known to be a string here: the counts matched and the loop above looked at the
  // entry of each file, so get cannot throw.
  for (const auto& [relative, hash] : listed->items())
    result.fileHashes.emplace(relative, hash.get<std::string>());
  return result;
}

namespace {

Pkey readPrivateKey(const fs::path& privateKeyPem) {
  auto pem = readRegularFile(privateKeyPem, 64 * 1024);
  if (!pem)
    throw BundleSigningError("the private key file cannot be read");
  // The BIO only refers to the bytes of pem and does not copy them. It is therefore released
  // before they are wiped, and the wipe comes before the key is tested, so a file that does not
  // parse is wiped too.
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  bio.reset();
  secureWipe(pem->data(), pem->size());
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw BundleSigningError("the private key is not an Ed25519 key in PEM form");
  return key;
}

Bytes rawPublicKey(EVP_PKEY* key) {
  Bytes raw(ed25519KeyLength);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != ed25519KeyLength)
    throw BundleSigningError("the public key cannot be derived");
  return raw;
}

// O_EXCL makes an existing file an error instead of overwriting it, which protects an existing
// private key and means signBundle must empty its folder first. The mode is still reduced by the
// process's umask.
void writeFile(const fs::path& path, ByteView data, mode_t mode) {
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0)
    throw BundleSigningError("cannot write " + path.string());
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw BundleSigningError("cannot write " + path.string());
    // write may take only part of the data. If 60 of 100 bytes are accepted, the view moves on to
    // the last 40 and the loop writes those.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0)
    throw BundleSigningError("cannot write " + path.string());
}

} // namespace

void signBundle(const fs::path& bundle, const fs::path& privateKeyPem,
                std::string_view identifier) {
  const Pkey key = readPrivateKey(privateKeyPem);
  std::string problem;
  const auto files = bundleFiles(bundle, problem);
  if (!files)
    throw BundleSigningError(problem);

  Json listed = Json::object();
  // The same default budget as the check uses, so a bundle too large for a default check is
  // refused when it is signed.
  std::uintmax_t budget = BundleCheckLimits{}.maximumBytes;
  for (const auto& [relative, path] : *files) {
    const auto hash = hashFile(path, budget, std::nullopt);
    if (!hash)
      throw BundleSigningError("cannot read " + relative);
    listed[relative] = *hash;
  }
  Json manifestJson = {
      {"format", manifestFormat}, {"identifier", std::string(identifier)}, {"files", listed}};
  // A file name that is not UTF-8 cannot be named faithfully in JSON; refuse rather than sign a
  // manifest the checker could not match.
  std::string manifest;
  try {
    // These exact bytes, indentation and final newline included, are both signed and written.
    // Formatting the manifest again after signing would break the signature.
    manifest = manifestJson.dump(2) + "\n";
  } catch (const Json::exception&) {
    throw BundleSigningError("a file name in the bundle is not valid UTF-8");
  }

  MdCtx context(EVP_MD_CTX_new());
  Bytes signature(ed25519SignatureLength);
  std::size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(manifest.data()),
                     manifest.size()) != 1 ||
      length != ed25519SignatureLength)
    throw BundleSigningError("signing failed");

  const fs::path folder = bundle / bundleSignatureFolder;
  std::error_code error;
  // The old signature is removed only once the new one exists in memory, so a failure in reading,
  // hashing or signing leaves it in place. Removing a folder that is not there is no error.
  fs::remove_all(folder, error);
  if (error || !fs::create_directory(folder, error) || error)
    throw BundleSigningError("cannot make " + folder.string());
  writeFile(folder / bundleManifestFile, asBytes(manifest), 0644);
  writeFile(folder / bundleSignatureFile, signature, 0644);
  writeFile(folder / bundlePublicKeyFile, rawPublicKey(key.get()), 0644);
}

// Writes a new private key as unencrypted PEM, readable by its owner only, and returns the team
// identifier that checkSignedBundle reports for bundles signed with it. Throws if the path already
// exists.
std::string generateBundleSigningKey(const fs::path& privateKeyPem) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key)
    throw BundleSigningError("key generation failed");
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw BundleSigningError("key encoding failed");
  char* data = nullptr;
  // data points into the BIO's own memory, so the BIO has to live until the file is written.
  const long size = BIO_get_mem_data(bio.get(), &data);
  writeFile(privateKeyPem,
            ByteView(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)),
            0600);
  return sha256Hex(rawPublicKey(key.get()));
}

} // namespace tamberlyn
