package com.varkol.qelm.config;

import com.varkol.qelm.NativeHandle;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMConfigManager extends NativeHandle {
    public QELMConfigManager() {
        super(available(new0(), QELMConfigManager.class), QELMConfigManager::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
