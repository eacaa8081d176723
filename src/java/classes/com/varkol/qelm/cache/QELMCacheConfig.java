package com.varkol.qelm.cache;

import com.varkol.qelm.NativeHandle;

/** The cache configuration, made with its defaults. */
public final class QELMCacheConfig extends NativeHandle {
    public QELMCacheConfig() {
        super(new0(), QELMCacheConfig::free0);
    }

    /** 1 selects Redis, 2 Hybrid, any other value Memory. */
    public void setBackendType(int type) {
        callVoid(h -> setBackendType(h, type));
    }

    /** Stored as an unsigned 64-bit number (a negative value keeps its bits). */
    public void setDefaultTtlSecs(long secs) {
        callVoid(h -> setDefaultTtlSecs(h, secs));
    }

    public void setEnabled(boolean enabled) {
        callVoid(h -> setEnabled(h, enabled));
    }

    public void setRedisUrl(String url) {
        callVoid(h -> setRedisUrl(h, url));
    }

    public static native long new0();

    public static native void setBackendType(long handle, int type);

    public static native void setDefaultTtlSecs(long handle, long secs);

    public static native void setEnabled(long handle, boolean enabled);

    public static native void setRedisUrl(long handle, String url);

    public static native void free0(long handle);
}
