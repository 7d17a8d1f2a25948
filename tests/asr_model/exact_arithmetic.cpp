// This program checks the engine's exact arithmetic against the reference numbers: every test in it
// runs on the fp32 products, whatever this CPU offers (the fast arithmetic has tests of its own,
// which switch to it and back).
#include "asr/kernels/Kernels.h"

#include <gtest/gtest.h>

namespace {

class ExactArithmetic : public ::testing::Environment {
public:
    void SetUp() override { talvora::asr::setArithmetic(talvora::asr::Arithmetic::fp32); }
};

const ::testing::Environment* const kExact = ::testing::AddGlobalTestEnvironment(new ExactArithmetic);

} // namespace
