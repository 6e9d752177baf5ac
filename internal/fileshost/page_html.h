// The one page of the file pages: a listing with thumbnails, downloads one by one or several at
// once, and in a receiving folder the upload form with its resumable sending script.
#pragma once

#include <string>
#include <vector>

namespace vantrel::fileshost {

struct PageWords {
  std::string select, send, selected, none_selected, download, open, empty, cancel, starting,
      failed, lost, cancelled, pause, resume, paused, nth, eta_min, eta_sec;
};

struct PageRow {
  std::string name;
  std::string link;  // the entry's name, with "/" for folders
  bool dir = false;
  std::string size;
  bool get = false;    // a file that can be downloaded
  bool thumb = false;  // a thumbnail can be made
};

struct PageData {
  std::string title;
  std::string device;
  bool up = false;
  std::vector<PageRow> rows;
  std::string empty;  // "" for the standard words
  bool upload = false;
  PageWords w;
};

// The page, every value escaped for where it stands (text, attribute, address, script data).
std::string RenderPage(const PageData& d);

}  // namespace vantrel::fileshost
