/*
 * Builds every command object from one Wiring bundle of shared pieces, then registers each one
 * with a Dispatcher through routeInto. Each command is given only the slots, views, features and
 * reply sink it uses. All commands share the same ContextSlot, VideoDecoderSlot and ReplySink,
 * which is how state moves between commands. The objects referred to in Wiring must outlive the
 * CommandSet, because most Wiring members are references. routeInto must run after construction,
 * which is always true because it is a member function.
 */
#pragma once

#include <functional>

#include "base/ClientFeatures.h"
#include "base/RegionView.h"
#include "base/ReplySink.h"
#include "base/RunState.h"
#include "cdm/InitCdmCommand.h"
#include "daemon/Dispatcher.h"
#include "daemon/HelloCommand.h"
#include "decrypt/AudioBufferDecrypter.h"
#include "decrypt/CheckKeysCommand.h"
#include "decrypt/ContextSlot.h"
#include "decrypt/DecryptRawDataCommand.h"
#include "decrypt/DecryptSampleCommand.h"
#include "decrypt/InitDecrypterCommand.h"
#include "decrypt/KeyStatusCommand.h"
#include "decrypt/LicenseCommand.h"
#include "decrypt/NextMessageCommand.h"
#include "video/DecodeVideoCommand.h"
#include "video/DrainVideoCommand.h"
#include "video/InitVideoDecoderCommand.h"
#include "video/ResetVideoDecoderCommand.h"
#include "video/VideoDecoderSlot.h"

// Every command's handler, each given exactly the objects it drives.
struct CommandSet {
    // Groups the constructor's inputs so they are passed as one argument. The two RegionView
    // members are held by value, and the others are references.
    struct Wiring {
        std::function<bool()> bringUpCdm;
        RunState& state;
        ContextSlot& contexts;
        VideoDecoderSlot& decoders;
        media::CdmTimers& timers;
        ClientFeatures& features;
        RegionView videoInput;
        RegionView audioBuffer;
        ReplySink& replies;
    };

    // Members are built in declaration order, not in the order of this list. audio is declared
    // first, so it exists before decryptSample and decryptRawData receive it.
    explicit CommandSet(const Wiring& w)
        : audio(w.contexts, w.audioBuffer),
          initCdm(w.bringUpCdm, w.state, w.replies),
          initDecrypter(w.contexts, w.state, w.replies),
          license(w.contexts, w.features, w.replies),
          checkKeys(w.contexts, w.replies),
          initVideoDecoder(w.decoders, w.features, w.replies),
          decodeVideo(w.decoders, w.videoInput, w.features, w.replies),
          drainVideo(w.decoders, w.features, w.replies),
          decryptSample(audio, w.features, w.replies),
          resetVideoDecoder(w.decoders, w.replies),
          decryptRawData(audio, w.features, w.replies),
          hello(w.timers, w.features, w.contexts, w.replies),
          nextMessage(w.contexts, w.replies),
          keyStatus(w.contexts, w.replies) {}

    // Registers the thirteen command members. audio is a helper and is not registered. hello,
    // nextMessage and keyStatus are commands here but have no method in CommandHandlers.
    void routeInto(Dispatcher& dispatcher) {
        dispatcher.route(initCdm);
        dispatcher.route(initDecrypter);
        dispatcher.route(license);
        dispatcher.route(checkKeys);
        dispatcher.route(initVideoDecoder);
        dispatcher.route(decodeVideo);
        dispatcher.route(drainVideo);
        dispatcher.route(decryptSample);
        dispatcher.route(resetVideoDecoder);
        dispatcher.route(decryptRawData);
        dispatcher.route(hello);
        dispatcher.route(nextMessage);
        dispatcher.route(keyStatus);
    }

    // What the two sample commands share; before them, as they refer to it.
    AudioBufferDecrypter audio;
    // Gets the bringUpCdm callback and the RunState, and it shares that RunState with
    // initDecrypter.
    InitCdmCommand initCdm;
    InitDecrypterCommand initDecrypter;
    LicenseCommand license;
    CheckKeysCommand checkKeys;
    InitVideoDecoderCommand initVideoDecoder;
    DecodeVideoCommand decodeVideo;
    DrainVideoCommand drainVideo;
    DecryptSampleCommand decryptSample;
    ResetVideoDecoderCommand resetVideoDecoder;
    DecryptRawDataCommand decryptRawData;
    // The only command given the CdmTimers.
    HelloCommand hello;
    NextMessageCommand nextMessage;
    KeyStatusCommand keyStatus;
};
