#include "rtc/interceptor/interceptor.h"

namespace vantrel::interceptor {

bool StreamInfo::HasFeedback(std::string_view type, std::string_view parameter) const {
  for (const auto& f : RTCPFeedback) {
    if (f.Type == type && f.Parameter == parameter) return true;
  }
  return false;
}

int StreamInfo::ExtensionID(std::string_view uri) const {
  for (const auto& e : RTPHeaderExtensions) {
    if (e.URI == uri) return e.ID;
  }
  return 0;
}

std::shared_ptr<RTCPReader> Chain::BindRTCPReader(std::shared_ptr<RTCPReader> reader) {
  for (const auto& i : interceptors_) reader = i->BindRTCPReader(std::move(reader));
  return reader;
}

std::shared_ptr<RTCPWriter> Chain::BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) {
  for (const auto& i : interceptors_) writer = i->BindRTCPWriter(std::move(writer));
  return writer;
}

std::shared_ptr<RTPWriter> Chain::BindLocalStream(const StreamInfo& info,
                                                  std::shared_ptr<RTPWriter> writer) {
  for (const auto& i : interceptors_) writer = i->BindLocalStream(info, std::move(writer));
  return writer;
}

void Chain::UnbindLocalStream(const StreamInfo& info) {
  for (const auto& i : interceptors_) i->UnbindLocalStream(info);
}

std::shared_ptr<RTPReader> Chain::BindRemoteStream(const StreamInfo& info,
                                                   std::shared_ptr<RTPReader> reader) {
  for (const auto& i : interceptors_) reader = i->BindRemoteStream(info, std::move(reader));
  return reader;
}

void Chain::UnbindRemoteStream(const StreamInfo& info) {
  for (const auto& i : interceptors_) i->UnbindRemoteStream(info);
}

base::Error Chain::Close() {
  std::vector<base::Error> errs;
  for (const auto& i : interceptors_) errs.push_back(i->Close());
  return base::Join(std::move(errs));
}

base::Result<std::shared_ptr<Interceptor>> Registry::Build(const std::string& id) const {
  std::vector<std::shared_ptr<Interceptor>> made;
  for (const auto& f : factories_) {
    auto i = f->NewInterceptor(id);
    if (!i) {
      for (const auto& m : made) (void)m->Close();
      return base::Fail(i.error());
    }
    made.push_back(std::move(*i));
  }
  if (made.empty()) return std::shared_ptr<Interceptor>(std::make_shared<NoOp>());
  return std::shared_ptr<Interceptor>(std::make_shared<Chain>(std::move(made)));
}

}  // namespace vantrel::interceptor
