// Makes the driver's non-throwing allocations (new (std::nothrow)) fail on
// demand, so that the paths that meet a failed allocation can be tested.
// Throwing allocations are not affected.
#pragma once

namespace allocation_faults {

// The next `skip` non-throwing allocations succeed, the one after fails;
// a negative value switches the failure off.
void FailNothrowNewAfter(int skip);

// Switches the failure off when the scope ends.
class Scope {
public:
    explicit Scope(int skip) { FailNothrowNewAfter(skip); }
    ~Scope() { FailNothrowNewAfter(-1); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace allocation_faults
