// One daemon-to-browser message as the viewer's parts pass it around.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace glasshand_daemon::viewer {

// One complete JSON text of a daemon-to-browser message, shared by every client it goes to.
using Message = std::shared_ptr<const std::string>;

inline Message make_message(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace glasshand_daemon::viewer
