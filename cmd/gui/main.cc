// vantrel-gui: the app window. Its one argument is the page query the window starts with.
#include <cstdio>
#include <string>

#include "internal/gui/app.h"
#include "internal/gui/host.h"
#include "internal/gui/log.h"
#include "internal/gui/query.h"
#include "internal/sessrpc/sessrpc.h"

#ifndef VANTREL_PRODUCT
#define VANTREL_PRODUCT "v"
#endif
#ifndef VANTREL_GUI_QUERY
#define VANTREL_GUI_QUERY ""
#endif

int main(int argc, char** argv) {
  using namespace vantrel;
  gui::OpenLog();
  sessrpc::SetLogger(gui::LogAsLogger());
  const std::string query = argc > 1 ? argv[1] : VANTREL_GUI_QUERY;
  gui::SendCrashesToLog();
  const std::string full = gui::WithProduct(query, VANTREL_PRODUCT);
  const std::string title = gui::TitleFor(VANTREL_PRODUCT);
  if (base::Error err = gui::Run(title, full)) {
    gui::Logf("창을 띄우지 못했다: %v", err);
    fprintf(stderr, "%s\n", err.Message().c_str());
    if (base::Is(err, gui::ErrNoWebView)) gui::AlertNoWebView();
    gui::CloseLog();
    return 1;
  }
  gui::CloseLog();
  return 0;
}
