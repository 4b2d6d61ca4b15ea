// The virtual-table slot a virtual member function occupies, for tests that pin the slot order of
// exported interfaces: a receiver built against one order calls the wrong function when another
// order is compiled into the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace test_support {

// Under the Itanium C++ ABI (g++ and clang on Linux), a pointer to a virtual member function
// holds one plus the byte offset of its slot, then the this-adjustment. A virtual destructor takes
// two slots at its place in the declaration order.
template <class MemberFunction>
size_t VtableSlot(MemberFunction member) {
    struct Representation {
        uintptr_t ptr;
        ptrdiff_t adj;
    };
    static_assert(sizeof(MemberFunction) == sizeof(Representation));
    Representation rep;
    std::memcpy(&rep, &member, sizeof rep);
    if ((rep.ptr & 1) == 0) return SIZE_MAX;  // not virtual
    return (rep.ptr - 1) / sizeof(void*);
}

} // namespace test_support
