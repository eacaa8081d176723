package com.varkol.qelm.observability;

import com.varkol.qelm.NativeHandle;

/**
 * Not available from Java, which cannot make a {@code QELMObservabilityConfig}: the constructor throws
 * NullPointerException for the handle 0 and IllegalArgumentException for any other number.
 */
public final class QELMObservabilityModule extends NativeHandle {
    public QELMObservabilityModule(long configHandle) {
        super(available(new0(configHandle), QELMObservabilityModule.class), QELMObservabilityModule::free0);
    }

    public static native long new0(long config);

    public static native void free0(long handle);
}
