#pragma once
// What start-up and quit need of the system: signals on POSIX, the console on Windows.
#include <memory>
#include <string_view>

namespace toolkit {
class App;
}

namespace tandril {

class UI;

// The program's start-up and run (startup.cpp); returns the exit status.
int runMain(int argc, char** argv);

// Before any other thread starts.
void prepareProcess();
// Requests of the system to end the program (an interrupt, a terminate request) call
// `quit` of the UI on the GUI thread.
void quitOnSystemRequests(toolkit::App& app, std::weak_ptr<UI> ui);
// A line for the person who started the program, where it has a terminal: on standard
// error, and on standard output.
void tellUser(std::string_view text);
void printOut(std::string_view text);
// Ends the process at once with `status`, output flushed, no static destruction.
[[noreturn]] void endProcess(int status);

}  // namespace tandril
