// Where the public records meet the library's own: the floors below the API never see the public
// header, so pictures and settings are copied across here.
#pragma once

#include "common/picture.h"
#include "common/settings.h"
#include "lumo/lumo.h"

// The settings the lower floors read, from a validated parameter record (texts are borrowed).
lumo_settings_t lumo_settings_of(const lumo_param_t &p);

// A caller's picture descriptor as the library's plane record, and back.
lumo_planes_t lumo_planes_of(const lumo_picture_t &pic);
lumo_picture_t lumo_picture_of(const lumo_planes_t &planes);
