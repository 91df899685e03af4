#pragma once
// The code signature of an application bundle (the folder holding the executable and its
// resources). A signed bundle carries, in its folder ".tamberlyn-signature", a manifest naming
// every file of the bundle with its SHA-256, an Ed25519 signature over the manifest's exact bytes
// and the signer's public key. The signer's team identifier is the fingerprint of that key.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamberlyn {

// The folder inside a bundle that holds its signature, and the files in it.
inline constexpr std::string_view bundleSignatureFolder = ".tamberlyn-signature";
inline constexpr std::string_view bundleManifestFile = "manifest.json";
inline constexpr std::string_view bundleSignatureFile = "signature";
inline constexpr std::string_view bundlePublicKeyFile = "public-key";

enum class BundleSigning {
  absent, // no signature folder at all: a build that was never signed
  valid,  // the signature verifies and every file matches the manifest
  broken, // anything else: a changed, added or missing file, a bad signature, a damaged folder
};

struct BundleSignatureCheck {
  BundleSigning signing = BundleSigning::broken;
  // The signed code identifier, for a valid signature.
  std::string identifier;
  // Lower-case hexadecimal SHA-256 of the signer's raw Ed25519 public key, for a valid signature.
  std::string teamIdentifier;
  // Why a signature is broken, for the log; no secret ever appears here.
  std::string problem;
};

// Verifies the bundle at `bundle`. Never throws; every failure is `broken`.
BundleSignatureCheck checkBundleSignature(const std::filesystem::path& bundle);

class BundleSigningError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Signs `bundle` in place with the Ed25519 private key in `privateKeyPem` (PKCS#8 PEM), replacing
// any earlier signature. Throws BundleSigningError when a file cannot be read, the bundle holds a
// symbolic link or special file, or the key is not an Ed25519 private key.
void signBundle(const std::filesystem::path& bundle, const std::filesystem::path& privateKeyPem,
                std::string_view identifier);

// Makes a new Ed25519 private key in PKCS#8 PEM at `privateKeyPem`, readable by its owner only;
// an existing file is never overwritten. Returns the key's team identifier.
std::string generateBundleSigningKey(const std::filesystem::path& privateKeyPem);

} // namespace tamberlyn
