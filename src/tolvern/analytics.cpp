// The analytics area of the server: its operations join this unit as they are built.
#include "tolvern/server.h"

namespace tolvern {

void Server::deleteWebsiteData(const std::string& id) { (void)st_->db().exec("DELETE FROM hits WHERE website=?", id); }

}  // namespace tolvern
