#include "tests/kit/journal/support/journal_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlyn::testing {

DiagnosticJournalKey journalKey(std::uint8_t fill, std::uint8_t generationSeed) {
  SecretBytes bytes(DiagnosticJournalKey::byteCount);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes.data()[i] = static_cast<std::uint8_t>(fill + i);
  }
  Uuid generation;
  for (std::size_t i = 0; i < generation.bytes.size(); ++i) {
    generation.bytes[i] = static_cast<std::uint8_t>(generationSeed * 17 + i * 29);
  }
  return DiagnosticJournalKey(generation, std::move(bytes));
}

DiagnosticJournalKey otherGenerationKey(const DiagnosticJournalKey& key) {
  Uuid generation = key.generation();
  generation.bytes[15] ^= 1;
  return DiagnosticJournalKey(generation, key.bytes());
}

DiagnosticEntries journalEntries(std::size_t count, double last) {
  using Event = DiagnosticEvent;
  const Event events[] = {
      Event::pairing(Event::PairingState::opened),
      Event::permission(Event::Permission::screen, Event::PermissionState::allowed),
      Event::failure(Event::Component::trustStore, Event::Stage::saving,
                     Event::Failure::unexpected),
      Event::media(Event::MediaComponent::audioOutput, Event::MediaState::running),
      Event::connection(Event::ConnectionState::ended),
  };
  DiagnosticEntries entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A fraction that needs every digit of a double, so the dates' text is long.
    const double date = last - static_cast<double>(count - 1 - i) + 0.123456789012;
    entries.push_back({date, events[i % std::size(events)]});
  }
  return entries;
}

void giveToUnprivileged(const std::filesystem::path& path) {
  if (::lchown(path.c_str(), unprivilegedUid, unprivilegedGid) != 0) {
    throw std::runtime_error("lchown failed: " + path.string());
  }
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (::lchown(entry.path().c_str(), unprivilegedUid, unprivilegedGid) != 0) {
        throw std::runtime_error("lchown failed: " + entry.path().string());
      }
    }
  }
}

pid_t startUnprivileged(const std::filesystem::path& home, const std::function<void()>& body) {
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  int code = 0;
  try {
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(unprivilegedGid) != 0 ||
          ::setuid(unprivilegedUid) != 0) {
        std::cerr << "could not drop to the unprivileged user\n";
        std::_Exit(3);
      }
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    body();
    code = ::testing::Test::HasFailure() ? 1 : 0;
  } catch (const std::exception& error) {
    std::cerr << "unexpected exception in the child: " << error.what() << "\n";
    code = 2;
  } catch (...) {
    code = 2;
  }
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

int runUnprivileged(const std::filesystem::path& home, const std::function<void()>& body) {
  return waitFor(startUnprivileged(home, body));
}

bool succeeded(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace tamberlyn::testing
