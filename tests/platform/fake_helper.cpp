// A stand-in program for tests of code that starts helpers. What it does comes from the
// environment variable FAKE_HELPER_MODE:
//   "run"    (default) print the arguments and run until ended (at most 120 s)
//   "stubborn" as "run", but ignore the request to end (SIGTERM)
//   "exit"   print the arguments and exit with status 0
//   "fail"   print the arguments, then on standard error "错误:" and FAKE_HELPER_ERROR,
//            then FAKE_HELPER_TAIL lines without that word, and exit with status 1
//   "script" print the arguments and whether the file after "-File" exists, then exit
//            with FAKE_HELPER_EXIT (0 when unset)
//   "reply"  write the arguments, each followed by a NUL byte, to the file FAKE_HELPER_ARGS
//            (when set), print FAKE_HELPER_OUT as it is and exit with FAKE_HELPER_EXIT
// Each argument is printed on a line of its own as "arg=<text>", then each environment
// variable whose name begins with "TANDRIL_VOICE_" as "env=<name>=<value>".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* m = std::getenv("FAKE_HELPER_MODE");
  const std::string mode = m && *m ? m : "run";
  if (mode == "stubborn") ::signal(SIGTERM, SIG_IGN);
  if (mode == "reply") {
    if (const char* a = std::getenv("FAKE_HELPER_ARGS")) {
      if (FILE* f = std::fopen(a, "wb")) {
        for (int i = 1; i < argc; i++) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, f);
        std::fclose(f);
      }
    }
    if (const char* o = std::getenv("FAKE_HELPER_OUT")) std::fputs(o, stdout);
    const char* x = std::getenv("FAKE_HELPER_EXIT");
    return x ? std::atoi(x) : 0;
  }
  for (int i = 1; i < argc; i++) std::printf("arg=%s\n", argv[i]);
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, "TANDRIL_VOICE_", 14) == 0) std::printf("env=%s\n", *e);
  std::fflush(stdout);
  if (mode == "exit") return 0;
  if (mode == "fail") {
    const char* e = std::getenv("FAKE_HELPER_ERROR");
    std::fprintf(stderr, "\n错误:%s\n\n", e ? e : "失败");
    const char* t = std::getenv("FAKE_HELPER_TAIL");
    const int tail = t ? std::atoi(t) : 0;
    for (int i = 0; i < tail; i++) std::fprintf(stderr, "说明第 %d 行\n", i + 1);
    return 1;
  }
  if (mode == "script") {
    for (int i = 1; i + 1 < argc; i++) {
      if (std::strcmp(argv[i], "-File") == 0) {
        struct stat st {};
        const bool exists = ::stat(argv[i + 1], &st) == 0;
        std::printf("script-exists=%d mode=%o\n", exists ? 1 : 0, exists ? (st.st_mode & 0777) : 0);
      }
    }
    const char* x = std::getenv("FAKE_HELPER_EXIT");
    const int code = x ? std::atoi(x) : 0;
    if (code != 0) std::fprintf(stderr, "script failed\n");
    return code;
  }
  for (int i = 0; i < 1200; i++) ::usleep(100 * 1000);
  return 0;
}
