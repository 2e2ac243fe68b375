#pragma once
// Activation of the network filter's system extension.

#include <memory>
#include <string>
#include <string_view>

namespace zavel::platform {

class ExtensionManager {
 public:
  enum class Result { completed = 0, willCompleteAfterReboot = 1 };
  enum class ReplacementAction { cancel = 0, replace = 1 };

  // Told how one activation request goes. The manager calls these on the thread that
  // submitted the request, later, never from inside submitActivation.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual ReplacementAction actionForReplacingExtension(std::string_view existingVersion,
                                                          std::string_view newVersion) = 0;
    virtual void requestNeedsUserApproval() = 0;
    virtual void requestDidFinish(Result result) = 0;
    virtual void requestDidFail(std::string error) = 0;
  };

  virtual ~ExtensionManager() = default;
  // Submits an activation request for the extension `identifier`. The delegate must outlive
  // the request: it is held weakly and told nothing once it has gone.
  virtual void submitActivation(std::string_view identifier, std::weak_ptr<Delegate> delegate) = 0;
};

}  // namespace zavel::platform
