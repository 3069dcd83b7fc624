// The family-7241 effect nodes' two paths run in the test on the same
// input: the tapped-delay filter with x 1.7782 on channels 0 and 1, the
// virtualiser set up as the headphone node sets it up with its level
// processor, and the plain fold-down.
#pragma once

#include "fixture.h"

#include <algorithm>

namespace f7241test
{
constexpr double kLsb16 = 1.0 / 32768.0;

// The input as the nodes see it once they added their anti-denormal offset.
inline std::vector<std::vector<float>> Offset(const Block &b, int channels, int frames)
{
    std::vector<std::vector<float>> x(channels, std::vector<float>(frames));
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            x[c][i] = b.ch[c][i] + 1e-12f;
    return x;
}

// The delay node's two paths run in the test: the tapped-delay filter with
// x 1.7782 on channels 0 and 1, and the plain fold-down.
struct DelayReference
{
    CTappedDelayFilter *filter;
    int channels;
    DelayReference(ULONG rate, int ch) : channels(ch)
    {
        filter = new (NonPagedPool, TAPPED_DELAY_POOL_TAG) CTappedDelayFilter();
        filter->Init();
        filter->SetRate(rate, ch - 1);
    }
    ~DelayReference()
    {
        delete filter;
    }
    void Run(const Block &in, int frames, std::vector<std::vector<double>> *wet, std::vector<std::vector<double>> *dry)
    {
        auto x = Offset(in, channels, frames);
        Block w;
        for (int c = 0; c < channels; ++c)
            std::copy(x[c].begin(), x[c].end(), w.ch[c].begin());
        filter->Process(w.ptr.data(), w.ptr.data(), frames);
        wet->assign(channels, std::vector<double>(frames));
        dry->assign(channels, std::vector<double>(frames));
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
            {
                (*wet)[c][i] = c < 2 ? (double)(w.ch[c][i] * kWetGain) : w.ch[c][i];
                (*dry)[c][i] = x[c][i];
            }
        FoldDown(*dry, frames);
    }
};

// The headphone node's two paths at a base rate (44.1 or 48 kHz streams,
// which need no rate conversion): the virtualiser set up as the node sets
// it up, then its level processor; the plain fold-down, then the other
// level processor.
struct HeadphoneReference
{
    CQrvEffect *fx;
    CDspLevelProcessor *wetLevel, *dryLevel;
    int channels;
    HeadphoneReference(ULONG rate, int ch, LONG room = 1, LONG flag = 0) : channels(ch)
    {
        fx = new (NonPagedPool, QRV_EFFECT_POOL_TAG) CQrvEffect();
        WAVEFORMATEX init{3, 2, 44100, 176400, 4, 16, 0};
        fx->Reinit(&init);
        fx->SetEnable(1);
        fx->SetCtcEnable(0);
        fx->SetAngleA(3);
        fx->SetAngleB(3);
        fx->SetCtcAngleIndex(0);
        if (flag)
        {
            fx->SetFlagB(1);
            fx->SetFlagA(1);
        }
        if (room != fx->GetRoomA())
            fx->SetRoomA(room);
        WAVEFORMATEX q{3, (WORD)ch, rate, rate * 4 * ch, (WORD)(4 * ch), 32, 0};
        fx->Reinit(&q);
        WAVEFORMATEXTENSIBLE f = Format(rate, (WORD)ch);
        f.Format.wFormatTag = 3;
        f.Format.wBitsPerSample = 32;
        f.Format.nBlockAlign = (WORD)(4 * ch);
        f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
        for (CDspLevelProcessor **p : {&wetLevel, &dryLevel})
        {
            *p = new (NonPagedPool, LEVEL_PROCESSOR_POOL_TAG) CDspLevelProcessor();
            (*p)->Init();
            (*p)->SetMode(0);
            (*p)->SetGain(1.0f);
            (*p)->SetThreshold(1.0f);
            (*p)->SetFormat(&f);
        }
    }
    ~HeadphoneReference()
    {
        delete fx;
        for (CDspLevelProcessor *p : {wetLevel, dryLevel})
        {
            p->FreeBuffers();
            delete p;
        }
    }
    void Run(const Block &in, int frames, std::vector<std::vector<double>> *wet, std::vector<std::vector<double>> *dry)
    {
        auto x = Offset(in, channels, frames);
        Block w, d;
        std::vector<std::vector<double>> fold(channels, std::vector<double>(frames));
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
            {
                w.ch[c][i] = x[c][i];
                fold[c][i] = x[c][i];
            }
        FoldDown(fold, frames);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                d.ch[c][i] = (float)fold[c][i];
        fx->Process(w.ptr.data(), frames);
        wetLevel->Process(w.ptr.data(), frames);
        dryLevel->Process(d.ptr.data(), frames);
        wet->assign(2, std::vector<double>(frames));
        dry->assign(2, std::vector<double>(frames));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
            {
                (*wet)[c][i] = w.ch[c][i];
                (*dry)[c][i] = d.ch[c][i];
            }
    }
};

} // namespace f7241test
