#include "Commands.h"
namespace boardsim {
void AddBootListCommand(CLI::App&, int&) {}
}
