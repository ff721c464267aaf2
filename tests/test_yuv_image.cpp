#include <gtest/gtest.h>
#include "YUVImage.h"
TEST(YUVImageSmoke, DefaultSizes) {
    lumen::YUVImage img;
    EXPECT_EQ(img.Width(lumen::COMP_Y), 352);
}
