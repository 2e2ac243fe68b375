/*
 * Simulates system-extension activation against a JSON file. submitActivation reads the configured
 * next activation for an identifier, counts the submission, then queues steps: a replacement
 * question, an approval notice and the outcome. The steps run one per posted callback and report
 * to a weakly held delegate. The file is read afresh on every call. Shared holds the post function
 * and the requests waiting for approval, and the posted callbacks keep it alive after the manager
 * is gone. approve() records the activation and finishes the waiting requests.
 */
#include "platform/sim/file_extension_manager.hpp"

#include <deque>
#include <exception>

#include "platform/sim/manager_state.hpp"

namespace zavel::platform::sim {

namespace {

using json::Json;
using Activation = FileExtensionManager::Activation;
using End = Activation::End;

// The order must match End's enumerators: activationOf and setActivation convert between the two
// by index.
constexpr std::string_view kEndNames[] = {"completed", "completedAfterReboot", "fails",
                                          "waitsForApproval"};

// A missing or non-object "extensions" or entry reads as an empty object, so the callers' lookups
// simply find nothing. It returns a copy.
Json entryOf(const Json& state, std::string_view identifier) {
  const auto extensions = state.find("extensions");
  if (extensions == state.end() || !extensions->is_object()) return Json::object();
  const auto entry = extensions->find(std::string(identifier));
  return entry != extensions->end() && entry->is_object() ? *entry : Json::object();
}

// Changes one extension's entry; an unreadable document is started afresh.
template <typename Change>
void change(const std::filesystem::path& file, std::string_view identifier, Change&& apply) {
  Json state = readManagerState(file).value_or(Json::object());
  if (!state.contains("extensions") || !state["extensions"].is_object()) {
    state["extensions"] = Json::object();
  }
  // operator[] creates the entry when it is missing; the line after it replaces any non-object
  // value.
  Json& entry = state["extensions"][std::string(identifier)];
  if (!entry.is_object()) entry = Json::object();
  apply(entry);
  writeManagerState(file, state);
}

// Only a boolean true counts; "true" or 1 read as false.
bool flag(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Without a "next" object the default Activation applies: it completes at once, asking nothing.
Activation activationOf(const Json& entry) {
  Activation activation;
  const auto next = entry.find("next");
  if (next == entry.end() || !next->is_object()) return activation;
  activation.asksToReplace = flag(*next, "asksToReplace");
  activation.needsApproval = flag(*next, "needsApproval");
  const auto end = next->find("end");
  // Compares "end" with each name in turn. An unknown or non-string value leaves End::completed.
  for (std::size_t i = 0; end != next->end() && end->is_string() && i < std::size(kEndNames); ++i) {
    if (kEndNames[i] == end->get_ref<const std::string&>()) activation.end = static_cast<End>(i);
  }
  return activation;
}

}  // namespace

struct FileExtensionManager::Shared {
  struct Pending {
    std::string identifier;
    std::weak_ptr<Delegate> delegate;
  };

  std::filesystem::path file;
  Post post;
  std::vector<Pending> pending;  // requests waiting for the person's approval

  // Records `state` (and on activation the version); an error text when it cannot.
  std::optional<std::string> record(std::string_view identifier, std::string_view state) {
    try {
      change(file, identifier, [&](Json& entry) {
        entry["state"] = state;
        if (state == "activated") entry["version"] = kVersion;
      });
    } catch (const std::exception& error) {
      return error.what();
    }
    return std::nullopt;
  }

  // Runs the steps one per post; a step returning false ends the request.
  static void run(const std::shared_ptr<Shared>& shared,
                  std::shared_ptr<std::deque<std::function<bool()>>> steps) {
    if (steps->empty()) return;
    shared->post([shared, steps] {
      auto step = std::move(steps->front());
      steps->pop_front();
      if (step()) run(shared, steps);
    });
  }
};

// file_ is declared before shared_, so it is already set when it is copied into Shared.
FileExtensionManager::FileExtensionManager(const SystemPaths& paths, Post post)
    : file_(managerStateDirectory(paths) / "extensions.json"),
      shared_(std::make_shared<Shared>(Shared{file_, std::move(post), {}})) {}

void FileExtensionManager::submitActivation(std::string_view identifier,
                                            std::weak_ptr<Delegate> delegate) {
  const std::string id(identifier);
  Activation activation;
  // "0" stands as the installed version when no version has been recorded or the file cannot be
  // read.
  std::string installed = "0";
  if (const auto state = readManagerState(file_)) {
    const Json entry = entryOf(*state, id);
    activation = activationOf(entry);
    if (const auto version = entry.find("version");
        version != entry.end() && version->is_string()) {
      installed = version->get<std::string>();
    }
  }
  // Holds the text of a failed count. When it is non-empty, the only step is reporting that
  // failure.
  std::string counted;
  try {
    change(file_, id, [](Json& entry) {
      const auto count = entry.find("submissions");
      entry["submissions"] =
          (count != entry.end() && count->is_number_integer() ? count->get<int>() : 0) + 1;
    });
  } catch (const std::exception& error) {
    counted = error.what();
  }

  auto steps = std::make_shared<std::deque<std::function<bool()>>>();
  const std::shared_ptr<Shared> shared = shared_;
  // Returns false so that a step ending in fail stops the chain. A delegate that is already gone
  // is told nothing.
  const auto fail = [delegate](std::string error) {
    if (auto told = delegate.lock()) told->requestDidFail(std::move(error));
    return false;
  };
  if (!counted.empty()) {
    // Even this failure is posted, so no callback ever comes from inside submitActivation.
    steps->push_back([fail, counted] { return fail(counted); });
    Shared::run(shared, steps);
    return;
  }
  if (activation.asksToReplace) {
    steps->push_back([delegate, installed, fail] {
      const auto told = delegate.lock();
      // If the delegate is gone, the request ends silently; nothing is recorded.
      if (!told) return false;
      if (told->actionForReplacingExtension(installed, kVersion) == ReplacementAction::replace) {
        return true;
      }
      return fail("the request was canceled");
    });
  }
  if (activation.needsApproval) {
    steps->push_back([delegate, shared, id] {
      // Records awaitingApproval before telling the delegate, then returns true so the ending step
      // still runs.
      shared->record(id, "awaitingApproval");
      if (auto told = delegate.lock()) told->requestNeedsUserApproval();
      return true;
    });
  }
  // For example, completedAfterReboot records "awaitingReboot" and reports
  // willCompleteAfterReboot. Every branch returns false because this is the last step.
  steps->push_back([delegate, shared, id, fail, end = activation.end] {
    switch (end) {
      case End::completed:
      case End::completedAfterReboot: {
        const bool now = end == End::completed;
        if (auto error = shared->record(id, now ? "activated" : "awaitingReboot")) {
          return fail(*error);
        }
        if (auto told = delegate.lock()) {
          told->requestDidFinish(now ? Result::completed : Result::willCompleteAfterReboot);
        }
        return false;
      }
      case End::fails: return fail("the extension could not be activated");
      case End::waitsForApproval:
        if (auto error = shared->record(id, "awaitingApproval")) return fail(*error);
        // Keeps the weak delegate so that approve() can finish this request later.
        shared->pending.push_back({id, delegate});
        return false;
    }
    return false;
  });
  Shared::run(shared, steps);
}

void FileExtensionManager::setActivation(std::string_view identifier, Activation activation) {
  // Overwrites "next", which stays in place and governs every later submission until it is set
  // again.
  change(file_, identifier, [&](Json& entry) {
    entry["next"] = {{"asksToReplace", activation.asksToReplace},
                     {"needsApproval", activation.needsApproval},
                     {"end", kEndNames[static_cast<std::size_t>(activation.end)]}};
  });
}

void FileExtensionManager::approve(std::string_view identifier) {
  // Records the activation first; any error from that is reported to each waiting request in place
  // of completion.
  const auto error = shared_->record(identifier, "activated");
  auto steps = std::make_shared<std::deque<std::function<bool()>>>();
  // Removes every pending request for the identifier and queues one step for each. The steps
  // return true, so all of them run in turn. With none pending, nothing is posted.
  std::erase_if(shared_->pending, [&](const Shared::Pending& pending) {
    if (pending.identifier != identifier) return false;
    steps->push_back([delegate = pending.delegate, error] {
      if (auto told = delegate.lock()) {
        if (error) {
          told->requestDidFail(*error);
        } else {
          told->requestDidFinish(Result::completed);
        }
      }
      return true;
    });
    return true;
  });
  Shared::run(shared_, steps);
}

// Absent when the file cannot be read, the entry is missing, or "state" is not a string.
std::optional<std::string> FileExtensionManager::state(std::string_view identifier) const {
  const auto state = readManagerState(file_);
  if (!state) return std::nullopt;
  const Json entry = entryOf(*state, identifier);
  const auto found = entry.find("state");
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// 0 when the file cannot be read or the count is missing or not an integer.
int FileExtensionManager::submissions(std::string_view identifier) const {
  const auto state = readManagerState(file_);
  if (!state) return 0;
  const Json entry = entryOf(*state, identifier);
  const auto count = entry.find("submissions");
  return count != entry.end() && count->is_number_integer() ? count->get<int>() : 0;
}

}  // namespace zavel::platform::sim
