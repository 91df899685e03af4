#pragma once
// One app per user: the first start takes a lock in the user's runtime folder and listens on a
// local socket beside it; a later start asks it to show its window and ends. The socket takes
// one request, "show", and only from this user's processes.
#include <QLocalServer>
#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tamberlyn {

class SingleInstance : public QObject {
public:
  enum class Outcome {
    // This process is the app: it holds the lock and listens.
    first,
    // Another process is the app and was asked to show itself.
    askedOther,
    // Neither: the folder cannot be used, or the other process did not answer.
    failed,
  };

  static constexpr const char* showRequest = "show";

  // `$XDG_RUNTIME_DIR/tamberlyn`, or none without a runtime folder.
  static std::optional<std::filesystem::path> defaultFolder();

  // Takes the app's place in `folder` or asks the app that has it to show itself. `onShow` runs
  // on this thread for each request the first process receives.
  static Outcome claim(const std::filesystem::path& folder, std::function<void()> onShow,
                       std::unique_ptr<SingleInstance>& claimed, std::string& problem);

  ~SingleInstance() override;

  // --- the installer's look at a running app ---
  // Connects to the app listening in `folder`; when it is this user's and `wanted` accepts its
  // process id, asks it to show itself. True when it answered it did.
  static bool showIfWanted(const std::filesystem::path& folder,
                           const std::function<bool(int pid)>& wanted);

private:
  SingleInstance(int lockDescriptor, std::function<void()> onShow);
  void accept();

  int lockDescriptor_;
  std::function<void()> onShow_;
  QLocalServer server_;
};

} // namespace tamberlyn
