#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/rdcap/pipeline.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace vantrel::rdcap::internal {

namespace {

int EvenDown(int v) { return v & ~1; }

}  // namespace

std::array<uint8_t, 3> Yuv709(uint8_t r, uint8_t g, uint8_t b) {
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double u = (b - y) / 1.8556;
  const double v = (r - y) / 1.5748;
  auto to8 = [](double x) { return uint8_t(std::clamp(std::lround(x), 0L, 255L)); };
  return {to8(16 + y * 219 / 255), to8(128 + u * 224 / 255), to8(128 + v * 224 / 255)};
}

Converter::Converter(RunCtx& rc, int w, int h, int ow, int oh)
    : rc_(rc), w_(w), h_(h), ow_(ow), oh_(oh) {
  for (Nv12& p : ring_) {
    p.w = ow;
    p.h = oh;
    p.buf.resize(size_t(ow) * size_t(oh) * 3 / 2);
  }
}

void Converter::SetBackground(uint8_t r, uint8_t g, uint8_t b) {
  auto yuv = Yuv709(r, g, b);
  bg_y_ = yuv[0];
  bg_u_ = yuv[1];
  bg_v_ = yuv[2];
}

void Converter::Convert(const Picture& pic, const View& view, int busy) {
  if (rc_.failed()) return;
  cur_ = (cur_ + 1) % kRing;
  if (cur_ == busy) cur_ = (cur_ + 1) % kRing;
  Nv12& out = ring_[size_t(cur_)];
  auto [src, dst] = view.Rects(w_, h_, ow_, oh_);
  // The image may be smaller than the screen it was taken of only after a resize, which ends
  // the run; hold the rectangle to it all the same.
  src.Left = std::clamp(src.Left, 0, std::max(0, pic.w - 1));
  src.Top = std::clamp(src.Top, 0, std::max(0, pic.h - 1));
  src.Right = std::clamp(src.Right, src.Left + 1, pic.w);
  src.Bottom = std::clamp(src.Bottom, src.Top + 1, pic.h);
  // Chroma covers two by two pixels: the destination starts and spans on even pixels.
  dst.Left = EvenDown(std::clamp(dst.Left, 0, ow_ - 2));
  dst.Top = EvenDown(std::clamp(dst.Top, 0, oh_ - 2));
  dst.Right = std::clamp(dst.Left + std::max(2, EvenDown(dst.Right - dst.Left)), 2, ow_);
  dst.Bottom = std::clamp(dst.Top + std::max(2, EvenDown(dst.Bottom - dst.Top)), 2, oh_);
  const int sw = src.Right - src.Left, sh = src.Bottom - src.Top;
  const int dw = dst.Right - dst.Left, dh = dst.Bottom - dst.Top;
  if (dw < ow_ || dh < oh_) {
    memset(out.y(), bg_y_, size_t(ow_) * size_t(oh_));
    uint8_t* uv = out.uv();
    const size_t pairs = size_t(ow_ / 2) * size_t(oh_ / 2);
    for (size_t i = 0; i < pairs; ++i) {
      uv[2 * i] = bg_u_;
      uv[2 * i + 1] = bg_v_;
    }
  }
  if (sws_ == nullptr || sw != sws_sw_ || sh != sws_sh_ || dw != sws_dw_ || dh != sws_dh_) {
    rc_.Drop(sws_);
    sws_ = nullptr;
    // Bilinear where the view scales; without scaling the flags make no difference.
    sws_ = rc_.Out(
        "sws_getContext",
        [&] {
          return sws_getContext(sw, sh, AV_PIX_FMT_BGR0, dw, dh, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
        },
        [](SwsContext* c) { sws_freeContext(c); });
    if (sws_ == nullptr) return;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB in, limited-range BT.709 out.
    rc_.Code(sws_setColorspaceDetails(sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16),
             "sws_setColorspaceDetails");
    sws_sw_ = sw;
    sws_sh_ = sh;
    sws_dw_ = dw;
    sws_dh_ = dh;
  }
  const uint8_t* in[4] = {pic.data + size_t(src.Top) * size_t(pic.stride) + size_t(src.Left) * 4,
                          nullptr, nullptr, nullptr};
  const int in_stride[4] = {pic.stride, 0, 0, 0};
  uint8_t* planes[4] = {out.y() + size_t(dst.Top) * size_t(ow_) + size_t(dst.Left),
                        out.uv() + size_t(dst.Top / 2) * size_t(ow_) + size_t(dst.Left), nullptr,
                        nullptr};
  const int strides[4] = {ow_, ow_, 0, 0};
  if (rc_.Code(sws_scale(sws_, in, in_stride, 0, sh, planes, strides), "sws_scale")) {
    ring_view_[size_t(cur_)] = view.Gen;
  }
}

}  // namespace vantrel::rdcap::internal
