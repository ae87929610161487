// Website records' data: the hits recorded for a website.
#include "tolvern/server/server.h"

namespace tolvern {

void Server::deleteWebsiteData(const std::string& id) { (void)st_->db().exec("DELETE FROM hits WHERE website=?", id); }

}  // namespace tolvern
