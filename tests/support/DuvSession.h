#pragma once
// Picture-device sessions end to end for tests: the workstation sessions of
// support/WorkstationSession.h plus a picture-device listener on a free
// loopback port whose accept loop hands every device to a way in of its own
// (TCP/Admission.h) as the program does, and the scripted device
// (support/DuvDevice.h) on the other end.
//
// Devices: CAM00001 (login cam1/pw1) and CAM00002 (cam2/pw2) on Contact ID
// station 0x4A23, whose input 3 DUV_def maps to a burglary (E130, partition
// 01, zone 005); ZERO0000 (zero/pw0) with ident 0.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TCP/ThreadDuv.h"
#include "TCP/rt_duv.h"
#include "support/DuvDevice.h"
#include "support/WorkstationSession.h"

namespace orva::test {

class DuvSessionTest : public WorkstationSessionTest {
protected:
    void SetUp() override {
        WorkstationSessionTest::SetUp();
        devicePort = listenOnFreePort(devices);
        ASSERT_NE(devicePort, 0);
        startDeviceAcceptor();
        addStation(0x4A23, 1);
        addDevice("CAM00001", 0x4A23, "cam1", "pw1");
        addDevice("CAM00002", 0x4A23, "cam2", "pw2");
        addDevice("ZERO0000", 0, "zero", "pw0");
        tdb->exec("INSERT INTO DUV_def (duv_id, input, Q, XYZ, SS, CCC, active) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {"CAM00001", "3", "1", "130", "01", "005", "true"});
    }
    void TearDown() override {
        deviceAcceptor->threadStop(5);
        deviceAcceptor.reset();
        deviceAdmission.reset();
        deviceList.clear();
        EXPECT_TRUE(eventually([] { return ThreadDuv::liveSessions() == 0; }, 10000));
        ::close(devices.getSocket());
        WorkstationSessionTest::TearDown();
    }

    // The devices' way in and accept loop, made again: they read their
    // settings (duv_login_limit, the pause after a failed accept) when made.
    void startDeviceAcceptor() {
        if (deviceAcceptor) deviceAcceptor->threadStop(5);
        deviceAdmission = startAdmission(ThreadDuv::door(k.get()));
        deviceAcceptor.reset(AcceptThread::pictureDevices(&devices, [this](SOCKET s, sockaddr_in peer) {
            deviceAdmission->admit(0, s, peer);
            return true;
        }));
        deviceAcceptor->threadStart(false);
    }

    void addDevice(const std::string& id, int ident, const std::string& login, const std::string& password) {
        tdb->exec("INSERT INTO DUV_index (duv_id, ident, login, password) VALUES (?, ?, ?, ?)",
                  {id, std::to_string(ident), login, password});
    }

    DuvDevice& device() {
        deviceList.push_back(std::make_unique<DuvDevice>(devicePort));
        return *deviceList.back();
    }
    // A device logged in as CAM00001 (or another of the fixture's devices).
    DuvDevice& loggedIn(const std::string& id = "CAM00001", const std::string& user = "cam1",
                        const std::string& password = "pw1", const std::string& mode = "NEW") {
        DuvDevice& d = device();
        const std::vector<std::string> got = d.login(id, user, password, mode);
        EXPECT_FALSE(got.empty());
        if (!got.empty()) {
            EXPECT_EQ(got.back(), "#OK");
        }
        EXPECT_TRUE(waitRecord(id));
        return d;
    }

    // Runs `f` on the record of `id` under the record list's and the record's
    // locks; false when there is none.
    bool withRecord(const std::string& id, const std::function<void(rt_duv*)>& f) {
        ArrayList* list = k->getArrayDUVObject();
        std::lock_guard<ArrayList> hold(*list);
        for (int i = 0; i < list->size(); ++i) {
            rt_duv* r = static_cast<rt_duv*>(list->get(i));
            std::lock_guard<rt_duv> own(*r);
            if (r->getDUVId().equals(ZTString(id.c_str()))) {
                f(r);
                return true;
            }
        }
        return false;
    }
    bool waitRecord(const std::string& id) {
        return eventually([&] { return withRecord(id, [](rt_duv*) {}); });
    }
    int queued(const std::string& id) {
        int n = -1;
        withRecord(id, [&](rt_duv* r) { n = r->getArrayPicture()->size(); });
        return n;
    }
    int records() {
        ArrayList* list = k->getArrayDUVObject();
        std::lock_guard<ArrayList> hold(*list);
        return list->size();
    }
    // The picture rows as "connect/index" texts in rowid order.
    std::vector<std::string> pictureRows() {
        QueryRows r(&db, "SELECT connect || '/' || index_jpg FROM DUV_jpg ORDER BY rowid;");
        std::vector<std::string> out;
        for (int i = 0; i < r.size(); ++i) out.push_back(r.text(i, 0).str());
        return out;
    }
    // A workstation logged in as oper1 (or another operator).
    WorkstationClient& watcher(const std::string& login = "oper1", const std::string& password = "secret") {
        WorkstationClient& ws = client();
        EXPECT_EQ(ws.open(login, password), "#OK");
        return ws;
    }
    // A workstation of `login` that watches the device `id` (its first
    // CHECK found the queue empty).
    WorkstationClient& watching(const std::string& id, const std::string& login = "oper1",
                                const std::string& password = "secret") {
        WorkstationClient& ws = watcher(login, password);
        EXPECT_EQ(check(ws, id), (std::vector<std::string>{"REAL_TIME_DUV", "EMPTY", "IDLE"}));
        return ws;
    }
    // One REAL_TIME_DUV CHECK: the server's frames, acknowledging the waited
    // ones; a picture record comes as its data.
    static std::vector<std::string> check(WorkstationClient& ws, const std::string& id, int camera = 0,
                                          int mode = 0) {
        std::vector<std::string> got;
        got.push_back(ws.request("REAL_TIME_DUV"));
        static const char* hex = "0123456789ABCDEF";
        ws.send("CHECK" + id + hex[camera & 15] + hex[mode & 15]);
        got.push_back(ws.receiveAndAnswer("#OK"));
        if (got.back() == "PICTURE") {
            got.push_back(ws.receiveAndAnswer("#OK"));
            got.push_back(ws.receiveBlob());
        }
        got.push_back(ws.receive());
        return got;
    }

    CTCP devices;
    int devicePort = 0;
    std::unique_ptr<Admission> deviceAdmission;
    std::unique_ptr<AcceptThread> deviceAcceptor;
    std::vector<std::unique_ptr<DuvDevice>> deviceList;
};

}  // namespace orva::test
