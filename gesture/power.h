// The four powers a hand shape maps to.
#pragma once

#include <string>
#include <string_view>

namespace gesture {

enum class Power { kNone, kBoil, kFreeze, kMove };

// "none", "boil", "freeze" or "move": the form stored, compared and written to the target file.
std::string_view power_name(Power power);
// "NONE", "BOIL", "FREEZE" or "MOVE": the form the console and the overlay show.
std::string power_label(Power power);
// A power is active unless it is "none".
inline bool is_active(Power power) { return power != Power::kNone; }

}  // namespace gesture
