#pragma once
// The engine's clock and UTC calendar conversions.

#include <cstdint>
#include <ctime>
#include <string>

namespace orvane {

// Current time in whole seconds since 1970-01-01 UTC.
int64_t now_epoch();

// Epoch seconds of a broken-down time read as UTC; out-of-range fields are
// normalised the way the C library's timegm does.
int64_t timegm_utc(std::tm* t);

// UTC breakdown of t (re-entrant).
void gmtime_utc(int64_t t, std::tm& out);

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (always 20 characters).
std::string now_iso();

}  // namespace orvane
