/* branding.h -- brand and product names, in one place so that texts stay consistent. */
#pragma once

#define BRAND_PRODUCT      "Tavikwatch"
#define BRAND_SYSTEM_SHORT "tavikw"
