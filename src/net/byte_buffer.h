// The buffer type lives with the protocol core.
#pragma once

#include "proto/byte_buffer.h"
