/*
 * Downloads one https resource at a time with libcurl, either into memory or into a new file. A
 * request is posted to the transport's own queue, where a blocking transfer runs; its result is
 * then posted to the caller's reply queue, which runs the completion. During a transfer, libcurl
 * calls back with data, which is counted against the request's limit, and with progress, which
 * looks at the stop flag the destructor sets. On failure the result carries an error text and an
 * empty body.
 */
#include "host/updater/curl_update_transport.h"

#include "kit/protocol/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace tamberlyn {

namespace {

constexpr std::string_view queueLabel = "com.vellacourt.tamberlyn.host.updater.network";
constexpr long maximumRedirects = 10;

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// State of one transfer, shared with both callbacks. Data goes to `body` when it is set and to
// `fd` otherwise; `received` never exceeds `limit`.
struct Sink {
  std::uintmax_t limit = 0;
  std::uintmax_t received = 0;
  bool tooLarge = false;
  bool writeFailed = false;
  int fd = -1;
  Bytes* body = nullptr;
  std::atomic<bool>* stopping = nullptr;
};

// Counted here, not through CURLOPT_MAXFILESIZE: that one only holds for announced lengths.
std::size_t write(char* data, std::size_t size, std::size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  const std::size_t length = size * count;
  // Subtracting keeps the comparison from overflowing: with a limit of 100 and 90 received, 10
  // more bytes pass and 11 do not. Returning less than `length` makes libcurl abort the transfer,
  // and the flag records why.
  if (length > sink->limit - sink->received) {
    sink->tooLarge = true;
    return 0;
  }
  sink->received += length;
  if (sink->body) {
    sink->body->insert(sink->body->end(), reinterpret_cast<std::uint8_t*>(data),
                       reinterpret_cast<std::uint8_t*>(data) + length);
    return length;
  }
  for (std::size_t done = 0; done < length;) {
    const auto written = ::write(sink->fd, data + done, length - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      sink->writeFailed = true;
      return 0;
    }
    done += static_cast<std::size_t>(written);
  }
  return length;
}

// A non-zero return makes libcurl abort. It also calls this while no data arrives, so a stalled
// transfer notices the stop flag too.
int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(context)->stopping->load() ? 1 : 0;
}

// Fractions are cut off: 1500 ms gives 1, and anything under a second gives 0, which libcurl reads
// as its default connect timeout or as no low-speed check.
long wholeSeconds(Duration duration) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

} // namespace

CurlUpdateTransport::CurlUpdateTransport(Options options)
    : options_(std::move(options)), stopping_(std::make_shared<std::atomic<bool>>(false)),
      queue_(std::string(queueLabel)) {
  initializeCurlOnce();
}

CurlUpdateTransport::~CurlUpdateTransport() {
  // The queue's thread ends once the transfer under way has seen this.
  stopping_->store(true);
}

void CurlUpdateTransport::fetch(UpdateFetch request, std::shared_ptr<Executor> replyQueue,
                                Completion completion) {
  // The task uses `this` without owning it. `queue_` is the last member and so is destroyed first,
  // while the options and the stop flag that a transfer reads still exist.
  queue_.post([this, request = std::move(request), replyQueue = std::move(replyQueue),
               completion = std::move(completion)]() mutable {
    auto result = perform(request);
    replyQueue->post([completion = std::move(completion), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
  });
}

UpdateFetchResult CurlUpdateTransport::perform(const UpdateFetch& request) {
  UpdateFetchResult result;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    result.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return result;
  }
  UniqueFd file;
  Sink sink;
  sink.limit = request.limit;
  sink.stopping = stopping_.get();
  if (request.file.empty()) {
    sink.body = &result.body;
  } else {
    // O_EXCL refuses a file that already exists, so the caller has to remove an old download
    // first.
    file = UniqueFd(
        ::open(request.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
      result.error = std::strerror(errno);
      return result;
    }
    sink.fd = file.get();
  }
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, maximumRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, wholeSeconds(options_.connectTimeout));
  // Without a timeout the total time is unlimited, and only the connect timeout and the low-speed
  // rule end a stuck transfer.
  if (request.timeout > Duration::zero())
    curl_easy_setopt(
        h, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, wholeSeconds(options_.lowSpeedTime));
  // An announced length over the limit fails before anything arrives.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limit));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // libcurl leaves the progress callback off by default; without this line the stop flag would
  // never be looked at.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // Nothing of the user's environment (a proxy for plain http, a .netrc) changes where this goes.
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  const CURLcode code = curl_easy_perform(h);
  // A complete file counts as fetched only once it is flushed to disk. A failed transfer skips the
  // flush.
  const bool synced = code != CURLE_OK || !file || ::fsync(file.get()) == 0;
  if (code == CURLE_OK && synced)
    return result;
  // The size test comes before libcurl's own text, because a refused block would otherwise show up
  // as a general write error.
  if (!synced)
    result.error = std::strerror(errno);
  else if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
    result.error = std::string(updateTooLargeMessage);
  else if (sink.writeFailed)
    result.error = std::strerror(errno);
  else if (*errorText)
    result.error = std::string(errorText);
  else
    result.error = curl_easy_strerror(code);
  // A partial body is dropped here, but a partial file stays for the caller to remove.
  result.body.clear();
  return result;
}

} // namespace tamberlyn
