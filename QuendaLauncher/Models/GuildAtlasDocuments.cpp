/*
 * Binds the atlas manifest and state records to their JSON members, with dds and txt each nesting
 * a file record.
 */
#include "QuendaLauncher/Models/GuildAtlasDocuments.h"

namespace QuendaLauncher {

// A wrong form empties just its own member: {"hash": 7, "url": "x"} leaves hash absent and still
// loads url.
TARNESK_JSON_CONTRACT(GuildAtlasFileDocument, JsonField(GuildAtlasFileDocument, hash),
                      JsonField(GuildAtlasFileDocument, url))

TARNESK_JSON_CONTRACT(GuildAtlasManifestDocument, JsonField(GuildAtlasManifestDocument, version),
                      JsonField(GuildAtlasManifestDocument, dds), JsonField(GuildAtlasManifestDocument, txt))

TARNESK_JSON_CONTRACT(GuildAtlasStateDocument, JsonField(GuildAtlasStateDocument, version),
                      JsonField(GuildAtlasStateDocument, ddsHash),
                      JsonField(GuildAtlasStateDocument, txtHash),
                      JsonField(GuildAtlasStateDocument, surfacesStamp))

}  // namespace QuendaLauncher
