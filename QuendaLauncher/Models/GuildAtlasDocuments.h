#pragma once
// The guild icon atlas's two documents: the site's manifest of the atlas files, and the state the
// service keeps of what it last wrote into the archive. Both are read leniently, as they always
// have been: a member of another form than its own counts as absent.

#include <cstdint>
#include <string>

#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct GuildAtlasFileDocument {
    Json::Lenient<std::string> hash;
    Json::Lenient<std::string> url;

    friend bool operator==(const GuildAtlasFileDocument&, const GuildAtlasFileDocument&) = default;
};
TARNESK_JSON_RECORD(GuildAtlasFileDocument);

struct GuildAtlasManifestDocument {
    Json::Lenient<std::int32_t> version;
    Json::Lenient<GuildAtlasFileDocument> dds;  // the image
    Json::Lenient<GuildAtlasFileDocument> txt;  // the index

    friend bool operator==(const GuildAtlasManifestDocument&, const GuildAtlasManifestDocument&) = default;
};
TARNESK_JSON_RECORD(GuildAtlasManifestDocument);

struct GuildAtlasStateDocument {
    Json::Lenient<std::int32_t> version;
    Json::Lenient<std::string> ddsHash;
    Json::Lenient<std::string> txtHash;
    Json::Lenient<std::string> surfacesStamp;  // the archive's stamp when the atlas was written

    friend bool operator==(const GuildAtlasStateDocument&, const GuildAtlasStateDocument&) = default;
};
TARNESK_JSON_RECORD(GuildAtlasStateDocument);

}  // namespace QuendaLauncher
