#pragma once

#include "crypto/crypto_test_util.h"
#include "ratchet/double_ratchet_v3.h"
