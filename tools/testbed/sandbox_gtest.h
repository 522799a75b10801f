// Testbed: the sandbox and its test macros for GoogleTest tests.
#pragma once

#include <gtest/gtest.h>

#include "testbed/sandbox.h"
