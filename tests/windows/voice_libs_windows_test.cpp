// The voice libraries built for Windows: GStreamer's plugins, static, registered by the
// program after gst_init_check; a webrtcbin that writes an audio offer with its DTLS
// fingerprint; SDL2's audio drivers.
// gtest_main is the program's main, not SDL's.
#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <gtest/gtest.h>

#include <string>

extern "C" {
// Checks that the statically linked voice libraries work inside one program: GStreamer finds the
// elements of its plugins, webrtcbin can produce an SDP offer, and SDL lists its Windows audio
// drivers. Each plugin is declared here and registered once for the whole suite, after GStreamer's
// init; the GStreamer tests then look elements up by name in that shared registry. A plugin added
// here needs both its declaration and its registration. The SDL test stands apart and needs none
// of this.
GST_PLUGIN_STATIC_DECLARE(coreelements);
GST_PLUGIN_STATIC_DECLARE(app);
GST_PLUGIN_STATIC_DECLARE(rtpmanager);
GST_PLUGIN_STATIC_DECLARE(rtp);
GST_PLUGIN_STATIC_DECLARE(nice);
GST_PLUGIN_STATIC_DECLARE(webrtc);
GST_PLUGIN_STATIC_DECLARE(dtls);
GST_PLUGIN_STATIC_DECLARE(srtp);
}

namespace {

class VoiceLibsWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GError* error = nullptr;
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, &error)) << (error ? error->message : "");
    GST_PLUGIN_STATIC_REGISTER(coreelements);
    GST_PLUGIN_STATIC_REGISTER(app);
    GST_PLUGIN_STATIC_REGISTER(rtpmanager);
    GST_PLUGIN_STATIC_REGISTER(rtp);
    GST_PLUGIN_STATIC_REGISTER(nice);
    GST_PLUGIN_STATIC_REGISTER(webrtc);
    GST_PLUGIN_STATIC_REGISTER(dtls);
    GST_PLUGIN_STATIC_REGISTER(srtp);
  }
};

TEST_F(VoiceLibsWindows, TheStaticPluginsGiveTheirElements) {
  for (const char* name : {"appsrc", "appsink", "queue", "fakesink", "rtpbin", "rtpstorage", "rtpopuspay",
                           "nicesrc", "nicesink", "webrtcbin", "dtlsenc", "dtlsdec", "srtpenc", "srtpdec"}) {
    GstElementFactory* factory = gst_element_factory_find(name);
    EXPECT_NE(factory, nullptr) << name;
    // A found factory comes with a reference of its own; a missing one is reported by name and the
    // loop goes on to the rest.
    if (factory) gst_object_unref(factory);
  }
}

TEST_F(VoiceLibsWindows, AWebrtcbinWritesAnAudioOfferWithItsFingerprint) {
  GstElement* pipeline = gst_pipeline_new("offer");
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_NE(webrtc, nullptr);
  // The bin takes over the new element's floating reference, so webrtc is never unreferenced here
  // and lives as long as the pipeline.
  gst_bin_add(GST_BIN(pipeline), webrtc);
  // No ICE gathering starts before a local description is set: no packet leaves.
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  // These caps supply the offer's codec line: OPUS and 48000 come back as "OPUS/48000" in the SDP
  // checked below.
  GstCaps* caps = gst_caps_from_string("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=96");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, caps, &transceiver);
  gst_caps_unref(caps);
  ASSERT_NE(transceiver, nullptr);
  // The signal returns a reference for the caller; webrtcbin keeps its own.
  gst_object_unref(transceiver);

  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
  // The offer is made on another thread, so the test blocks until the promise is answered; an
  // interrupted or expired promise fails here.
  ASSERT_EQ(gst_promise_wait(promise), GST_PROMISE_RESULT_REPLIED);
  GstWebRTCSessionDescription* offer = nullptr;
  // The reply belongs to the promise, so the offer is copied out before the promise is released
  // and is then freed separately.
  gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(promise);
  ASSERT_NE(offer, nullptr);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  const std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(offer);
  EXPECT_NE(sdp.find("m=audio"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("OPUS/48000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=fingerprint:sha-256 "), std::string::npos) << sdp;

  // An element must be back in the NULL state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

TEST(SdlWindows, ItsAudioDriversAreWasapiDirectSoundAndWinmm) {
  std::string drivers;
  // This lists the drivers compiled into SDL, so neither SDL_Init nor a sound device is needed.
  // The space after each name ends it, so the searches below match a name's full ending.
  for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) drivers += std::string(SDL_GetAudioDriver(i)) + " ";
  for (const char* name : {"wasapi ", "directsound ", "winmm "})
    EXPECT_NE(drivers.find(name), std::string::npos) << drivers;
}

}  // namespace
