// Sign-in page module: the early check for an existing sign-in, validation
// and submission of the sign-in form, and the move to the remote dashboard.
(function () {
    const REMOTE_DASHBOARD_URL = '__MIREVANE_SERVICE_ORIGIN__/admin/user_dashboard.php';

    const EXISTING_LOGIN_DELAY_MS = 200;
    const EXISTING_LOGIN_EXTRA_DELAY_MS = 150;
    // Gives the service's session cookie time to settle before the console loads.
    const REDIRECT_PAUSE_MS = 800;

    // No white space, exactly one "@" with text before it, and after it a dot
    // with text on both sides.
    const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

    function delay(ms) {
        return new Promise(function (resolve) {
            setTimeout(resolve, ms);
        });
    }

    document.addEventListener('DOMContentLoaded', function () {
        const loginForm = document.getElementById('loginForm');
        const emailInput = document.getElementById('email');
        const passwordInput = document.getElementById('password');
        const loginButton = document.getElementById('loginButton');
        const loginButtonText = document.getElementById('loginButtonText');
        const loginButtonLoading = document.getElementById('loginButtonLoading');
        const errorMessage = document.getElementById('errorMessage');

        function showError(message) {
            if (!errorMessage) return;
            // Plain text only: messages may come from the service.
            errorMessage.textContent = message;
            errorMessage.style.display = 'block';
        }

        function hideError() {
            if (errorMessage) errorMessage.style.display = 'none';
        }

        function setBusy(busy) {
            if (loginButton) loginButton.disabled = busy;
            if (loginButtonText) loginButtonText.style.display = busy ? 'none' : 'inline';
            if (loginButtonLoading) loginButtonLoading.style.display = busy ? 'inline' : 'none';
        }

        // Runs whatever the status gate shows: a signed-in user need not wait for it.
        async function checkExistingLogin() {
            await delay(EXISTING_LOGIN_EXTRA_DELAY_MS);
            try {
                const user = await api.checkAuth();
                if (user) {
                    console.log('登录页：检测到已登录用户:', user);
                    window.location.replace(REMOTE_DASHBOARD_URL);
                }
            } catch (error) {
                console.error('检查登录状态失败:', error);
                try {
                    localStorage.removeItem('mirevane_user');
                } catch (storageError) {
                    // Storage refuses access altogether; there is nothing to clean up.
                }
            }
        }

        async function handleSubmit(event) {
            event.preventDefault();

            const email = emailInput.value.trim();
            const password = passwordInput.value;

            if (!email || !password) {
                showError('请填写邮箱和密码');
                return;
            }
            if (!EMAIL_PATTERN.test(email)) {
                showError('邮箱格式不正确');
                return;
            }

            setBusy(true);
            hideError();

            try {
                const result = await api.login(email, password, 'zh-CN');
                if (result && result.ok && result.data) {
                    console.log('登录成功:', result.data);
                    localStorage.setItem('mirevane_user', JSON.stringify(result.data));
                    await delay(REDIRECT_PAUSE_MS);
                    console.log('跳转到远程管理后台...');
                    window.location.replace(REMOTE_DASHBOARD_URL);
                } else {
                    showError((result && result.error) || '登录失败，请重试');
                }
            } catch (error) {
                console.error('Login error:', error);
                showError((error && error.message) || '登录失败，请检查网络连接');
            } finally {
                setBusy(false);
            }
        }

        // Back here because the console could not be loaded: the start-up
        // routing waits for the status gate instead (see app-init.js).
        if (new URLSearchParams(window.location.search).get('service') !== 'unreachable') {
            setTimeout(checkExistingLogin, EXISTING_LOGIN_DELAY_MS);
        }

        if (loginForm) {
            loginForm.addEventListener('submit', handleSubmit);
        }
    });
})();
