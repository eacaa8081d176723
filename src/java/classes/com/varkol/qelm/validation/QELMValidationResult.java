package com.varkol.qelm.validation;

import com.varkol.qelm.NativeHandle;

/** The result of a validation. */
public final class QELMValidationResult extends NativeHandle {
    QELMValidationResult(long handle) {
        super(handle, QELMValidationResult::free0);
    }

    public boolean isValid() {
        return callBoolean(QELMValidationResult::isValid);
    }

    public static native boolean isValid(long handle);

    public static native void free0(long handle);
}
