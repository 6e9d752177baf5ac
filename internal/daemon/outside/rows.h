// The default-route rows every path turns into, and the one choice among them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"
#include "internal/daemon/outside/outside.h"

namespace vantrel::outside {

struct Row {
  std::string alias;
  std::string next_hop;
  int64_t route_metric = 0;
  int64_t if_metric = 0;
  base::net::IP src;  // the preferred source; no part of the rows' text
};

// The rows of one answer: a JSON array of objects ("InterfaceAlias", "NextHop", "RouteMetric",
// "IfMetric"); white space or null is no rows.
base::Result<std::vector<Row>> RowsFrom(std::string_view answer);
// The row with an alias and the smallest metric sum, the first of equal sums; -1 for none.
int Choose(const std::vector<Row>& rows);
Default ToDefault(const Row& row);

// The main table's IPv4 default routes: from the kernel, from `ip`, or the first that answers.
base::Result<std::vector<Row>> KernelRows();
base::Result<std::vector<Row>> CommandRows();
base::Result<std::vector<Row>> MachineRows();

}  // namespace vantrel::outside
