#include <gtest/gtest.h>
#include "DataFind.h"
TEST(DataFind, Placeholder) {}
