// The device names callers may type, and the name a tensor stores for each.
#pragma once

#include <string>

// "cpu" for "cpu"; "cuda" for "cuda" and "cuda:0" (the current device, the only one sorvek
// computes on). Any other name is std::invalid_argument naming the accepted forms, and a GPU name
// without a usable GPU is the std::runtime_error of require_usable_gpu().
std::string device_name(const std::string& name);
