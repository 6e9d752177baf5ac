// The out-of-line paths of a cell: long clusters and hyperlinks.
#include "term/vt/cell.h"

namespace vantrel::vt {

void Cell::SetSlow(std::string_view text, const CellLink& link) {
  // Everything is read before the old record goes: text may point into it.
  detail::CellExtra* next;
  if (text.size() <= kInlineBytes) {
    SetInline(text);
    next = link.p_;
    if (next) detail::CellExtra::Ref(next);
  } else {
    next = new detail::CellExtra;
    if (link.p_) next->link = link.p_->link;
    next->text.assign(text);
    v_.len = kLong;
  }
  if (extra_) detail::CellExtra::Unref(extra_);
  extra_ = next;
}

void Cell::set_content(std::string_view text) {
  CellLink cur;
  if (extra_ != nullptr) {
    if (v_.len != kLong) {
      cur.p_ = extra_;
      detail::CellExtra::Ref(extra_);
    } else if (HasLinkIn(*extra_)) {
      cur = CellLink::Make(extra_->link.url, extra_->link.params);
    }
  }
  SetSlow(text, cur);
}

void Cell::set_link(const CellLink& link) {
  if (v_.len == kLong) {
    const std::string text = extra_->text;
    SetSlow(text, link);
    return;
  }
  if (extra_ == link.p_) return;
  if (link.p_) detail::CellExtra::Ref(link.p_);
  if (extra_) detail::CellExtra::Unref(extra_);
  extra_ = link.p_;
}

}  // namespace vantrel::vt
