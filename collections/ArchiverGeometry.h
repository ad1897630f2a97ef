#pragma once
// The geometric and colour values an archive spreads over flat keys. Components are 32-bit
// floats, as the platform's CGFloat was on the original target.

struct CGPoint {
    float x = 0;
    float y = 0;
};

struct CGSize {
    float width = 0;
    float height = 0;
};

struct CGRect {
    CGPoint origin;
    CGSize size;
};

struct ATSURGBAlphaColor {
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 0;
};
