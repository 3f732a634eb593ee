// The /tariff/ routes: tariffs, their rate plans' listings, creation and
// deletion, meter moves and the fixed charges.
#pragma once

#include "app/env.h"
#include "http/http.h"

namespace vorla::handlers {

void createTariff(const Env& env, http::ResponseWriter& w, http::Request& r);          // POST /tariff/create
void tariffListHandler(const Env& env, http::ResponseWriter& w, http::Request& r);     // GET /tariff/all/get
void getCurrentTariff(const Env& env, http::ResponseWriter& w, http::Request& r);      // GET /tariff/current/get
void getHistoricalTariff(const Env& env, http::ResponseWriter& w, http::Request& r);   // GET /tariff/historical/get
void getFutureTariff(const Env& env, http::ResponseWriter& w, http::Request& r);       // GET /tariff/future/get
void getTariffByStartDate(const Env& env, http::ResponseWriter& w, http::Request& r);  // GET /tariff/all/by-start-date/get
void deleteEmptyTariff(const Env& env, http::ResponseWriter& w, http::Request& r);     // DELETE /tariff/delete-empty
void moveMetersToTariff(const Env& env, http::ResponseWriter& w, http::Request& r);    // POST /tariff/move-meters
void updateFixedCharge(const Env& env, http::ResponseWriter& w, http::Request& r);     // POST /tariff/fixed/update
void updateKVAFixedCharge(const Env& env, http::ResponseWriter& w, http::Request& r);  // POST /tariff/kva-fixed/update

}  // namespace vorla::handlers
