#pragma once
// The helper's standard output and error. Texts are UTF-8; a Windows console gets them
// as UTF-16 (its code page may not be UTF-8), a pipe or a file gets the UTF-8 bytes.
#include <string_view>

namespace voice {

// Writes the text whole to standard output (1) or standard error (2), unbuffered.
void WriteStd(int stream, std::string_view utf8);

// Sends std::cout and std::cerr through WriteStd on Windows; elsewhere leaves them as
// they are. Called once, first thing.
void RouteStdStreams();

}  // namespace voice
