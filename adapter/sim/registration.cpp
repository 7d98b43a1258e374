// SPDX-License-Identifier: Apache-2.0
// registration.cpp - binding and unbinding a port with tarn.
#include "sim_adapter.h"
#include "tarn_exports.h"

namespace adaptersim {

NTSTATUS SimAdapter::Register()
{
    return LacpRegister(&record);
}

void SimAdapter::Unregister()
{
    LacpUnInitialize(&record);
}

}  // namespace adaptersim
