/*
 * Lists the streams that are recording from the sound server. audioProcesses() sends one request
 * and waits, while onSourceOutput() fills a Listing on the loop thread, one call for each stream
 * and a last one that ends the wait. An empty list means nobody records; no value means the server
 * could not be asked or did not finish its answer.
 */
#include "platform/linux/pulse_audio_process_list.h"

#include <charconv>
#include <cstring>
#include <pulse/pulseaudio.h>
#include <string_view>

namespace tamberlyn {
namespace {

// A server lists few recorders; a longer list is cut, and so is nothing a name needs.
constexpr std::size_t maxStreams = 1024;
constexpr std::size_t maxPropertyBytes = 256;

// Measures at most 257 bytes, enough to tell 256, which is accepted, from anything longer. The
// view points into the property list, so a caller that keeps the text must copy it.
std::optional<std::string_view> property(const pa_proplist* properties, const char* key) {
  const char* value = pa_proplist_gets(properties, key);
  if (!value)
    return std::nullopt;
  const auto length = ::strnlen(value, maxPropertyBytes + 1);
  if (length == 0 || length > maxPropertyBytes)
    return std::nullopt;
  return std::string_view(value, length);
}

struct Listing {
  PulseAudioClient* client = nullptr;
  std::vector<AudioProcess> processes;
  bool done = false;
  bool failed = false;
};

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* user) {
  auto* listing = static_cast<Listing*>(user);
  // The closing call carries no stream: eol is positive at the end of the list and negative on an
  // error.
  if (eol != 0) {
    listing->failed = eol < 0;
    listing->done = true;
    listing->client->signal();
    return;
  }
  if (!info || listing->processes.size() >= maxStreams)
    return;
  AudioProcess process;
  if (const auto pid = property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(pid->data(), pid->data() + pid->size(), value);
    // The whole text must be a positive number: "12a", "0" and "-5" leave the id unset, but the
    // stream is still listed.
    if (ec == std::errc{} && end == pid->data() + pid->size() && value > 0)
      process.processID = value;
  }
  auto name = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (!name)
    name = property(info->proplist, PA_PROP_APPLICATION_ID);
  if (name)
    process.identifier = std::string(*name);
  process.runningInput = info->corked == 0;
  listing->processes.push_back(std::move(process));
}

} // namespace

PulseAudioProcessList::PulseAudioProcessList(PulseAudioClient::Options options)
    : options_(std::move(options)) {}

std::optional<std::vector<AudioProcess>> PulseAudioProcessList::audioProcesses() {
  try {
    if (!client_ || !client_->connected())
      client_ = PulseAudioClient::connect(options_);
    // Lives on this stack while the loop thread writes to it. It is declared before the lock, so
    // the lock is released before it is destroyed.
    Listing listing;
    listing.client = client_.get();
    PulseAudioClient::Lock lock(*client_);
    pa_operation* operation =
        pa_context_get_source_output_info_list(client_->context(), onSourceOutput, &listing);
    if (!operation)
      return std::nullopt;
    const bool finished = client_->waitFor([&] { return listing.done; });
    // Without the cancel, a late answer would call back into a Listing that no longer exists.
    if (!finished)
      pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!finished || listing.failed)
      return std::nullopt;
    return std::move(listing.processes);
  } catch (const PulseAudioError&) {
    client_.reset();
    return std::nullopt;
  }
}

} // namespace tamberlyn
