#pragma once
// Error numbers shared by every component; routines return them negated.

namespace orvex::err {

inline constexpr int noent = 2;          // no such entry
inline constexpr int noexec = 8;         // exec format error
inline constexpr int nomem = 12;         // out of memory (also an exhausted page-table pool)
inline constexpr int busy = 16;
inline constexpr int exist = 17;
inline constexpr int inval = 22;         // invalid argument
inline constexpr int nospc = 28;         // no space
inline constexpr int range = 34;         // out of range
inline constexpr int nodata = 61;        // an instruction runs past its buffer
inline constexpr int nopkg = 65;         // package not installed
inline constexpr int badmsg = 74;
inline constexpr int opnotsupp = 95;
inline constexpr int addrnotavail = 99;
inline constexpr int nokey = 126;
inline constexpr int keyrejected = 129;

}  // namespace orvex::err
