// Salted password hashes: the only form in which the simulator keeps a drive password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

// "sha256:<salt hex>:<digest hex>" of a fresh random salt and the password.
std::string HashPassword(std::string_view password);
// True when `password` hashes to `stored` (constant-time digest comparison); false for a malformed entry.
bool PasswordMatches(std::string_view stored, std::string_view password);
// True when `text` has the stored form (a state file may carry anything).
bool IsPasswordHash(std::string_view text);

}  // namespace sim
