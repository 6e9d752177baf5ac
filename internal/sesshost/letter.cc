#include "internal/sesshost/letter.h"

#include "internal/daemon/ipc/door.h"
#include "internal/daemon/sessreg/sessreg.h"
#include "internal/vanmcp/server.h"

namespace vantrel::sesshost {

Host::LetterFn DaemonLetter(std::function<base::Result<std::string>()> socket) {
  return
      [socket = std::move(socket)](const base::Context& ctx, const std::string& device,
                                   const std::string& box, const std::string& text) -> base::Error {
        base::Result<std::string> path = socket();
        if (!path) return path.error();
        auto conn = ipc::OpenDoor(ctx, *path, device, sessreg::ChanDoor(box));
        if (!conn) return conn.error();
        base::Error err = vanmcp::WriteLetter(**conn, kJobBox, text);
        (void)(*conn)->Close();
        return err;
      };
}

}  // namespace vantrel::sesshost
