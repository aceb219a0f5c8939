// The desktop client's entry point.
#include "client/shell/ui.h"

int main(int argc, char** argv) { return tandril::runMain(argc, argv); }
