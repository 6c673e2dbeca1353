// Where the named pipes of the stand-in live: "\\.\pipe\NAME" is the folder
// $TREVALK_PIPE_DIR/NAME, and each server instance one listening socket
// NAME/<id>.sock in it.
#pragma once

#include <string>
#include <vector>

namespace trevalk
{
namespace platform
{
namespace pipe
{

/// $TREVALK_PIPE_DIR, or /run/trevalk/pipe when it is unset or empty.
std::string pipeDirectory();

/// Whether path has the form of a pipe name ("\\.\pipe\" in any case, then
/// the name); CreateFileA hands such paths to the pipe client.
bool isPipePath(const std::string& path);

/// The folder of the pipe that path names. False when path is no pipe name
/// or its name is not one folder name (empty, ".", "..", or with '/' or NUL).
bool pipeFolder(const std::string& path, std::string& folder);

/// The instance sockets ("*.sock") in a pipe folder, in directory order;
/// empty when the folder does not exist.
std::vector<std::string> instanceSockets(const std::string& folder);

/// The longest socket path that a Unix-domain address holds.
const std::size_t kMaxSocketPath = 107;

} // namespace pipe
} // namespace platform
} // namespace trevalk
