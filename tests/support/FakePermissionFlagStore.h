#pragma once
// The "already asked" flags in a map the test owns (so they outlive the manager that took them).

#include "core/PermissionManager.h"

#include <map>
#include <string>

namespace talvora::test {

class FakePermissionFlagStore : public PermissionFlagStore {
public:
    explicit FakePermissionFlagStore(std::map<std::string, bool>* values) : values_(values) {}
    bool flag(const std::string& key) const override { return values_->count(key) && values_->at(key); }
    void setFlag(const std::string& key) override { (*values_)[key] = true; }

private:
    std::map<std::string, bool>* values_;
};

} // namespace talvora::test
