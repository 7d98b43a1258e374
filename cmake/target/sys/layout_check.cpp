// SPDX-License-Identifier: Apache-2.0
/*
 * The adapter driver's record offsets and the 28-byte configuration record
 * are asserted in adapter.h and portconfig.h for the 32-bit layout.  This
 * file makes sure the target build is that layout, so those assertions are
 * the ones compiled here.
 */
#include "adapter.h"
#include "portconfig.h"

static_assert(sizeof(void *) == 4, "tarn.sys is an i386 image");
static_assert(!TARN_PTR64, "the 32-bit record layout is the one asserted");
static_assert(sizeof(ULONG) == 4 && sizeof(USHORT) == 2 && sizeof(LONG) == 4,
              "NT's fixed-size integers");
