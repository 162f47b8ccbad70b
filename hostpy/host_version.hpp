// The running host's version, asked as the runtime's decisions ask it: the
// one stable-ABI build runs on every host from 3.9 on and follows each one.
#pragma once

namespace hostpy::host {

// sys.hexversion, read once.
long hexversion();

inline bool at_least_3_10() { return hexversion() >= 0x030A0000; }
inline bool at_least_3_11() { return hexversion() >= 0x030B0000; }
inline bool at_least_3_12() { return hexversion() >= 0x030C0000; }
inline bool at_least_3_13() { return hexversion() >= 0x030D0000; }
inline bool at_least_3_14() { return hexversion() >= 0x030E0000; }
inline bool at_least_3_15() { return hexversion() >= 0x030F0000; }

}  // namespace hostpy::host
