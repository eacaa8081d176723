package com.varkol.qelm.device;

import com.varkol.qelm.NativeHandle;

/**
 * Not available from Java, which cannot make a {@code QELMDeviceControlConfig}: the constructor throws
 * NullPointerException for the handle 0 and IllegalArgumentException for any other number.
 */
public final class QELMDeviceControlModule extends NativeHandle {
    public QELMDeviceControlModule(long configHandle) {
        super(available(new0(configHandle), QELMDeviceControlModule.class), QELMDeviceControlModule::free0);
    }

    public static native long new0(long config);

    public static native void free0(long handle);
}
