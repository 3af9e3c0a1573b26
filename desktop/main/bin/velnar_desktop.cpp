// The desktop application's entry point.
#include "desktop/main/shell_main.hpp"

int main() { return velnar::desktop::main::run(); }
