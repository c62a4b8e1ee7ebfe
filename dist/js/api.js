// Client of the Mirevane service's HTTP API, shared by the embedded pages.
// Defines the page-global names API_BASE_URL, ApiClient and api.

const API_BASE_URL = '__MIREVANE_SERVICE_ORIGIN__';

class ApiClient {
    constructor() {
        this.baseUrl = API_BASE_URL;
        this.token = localStorage.getItem('mirevane_token') || null;
    }

    setToken(token) {
        this.token = token;
        if (token) {
            localStorage.setItem('mirevane_token', token);
        } else {
            localStorage.removeItem('mirevane_token');
        }
    }

    getToken() {
        // Another page may have changed the key since this client was made.
        return this.token || localStorage.getItem('mirevane_token');
    }

    async request(endpoint, options = {}) {
        const url = this.baseUrl + endpoint;

        const headers = new Headers({ 'Content-Type': 'application/json' });
        const token = this.getToken();
        if (token) {
            headers.set('Authorization', 'Bearer ' + token);
        }
        // Header names are case-insensitive, so the caller's headers are laid
        // over the defaults one by one rather than as a plain object spread.
        new Headers(options.headers || {}).forEach(function (value, name) {
            headers.set(name, value);
        });

        const config = {
            method: 'GET',
            credentials: 'include',
            ...options,
            headers: headers
        };

        try {
            const response = await fetch(url, config);
            const data = await response.json();

            if (!response.ok) {
                throw new Error((data && data.error) || 'HTTP ' + response.status);
            }

            return data;
        } catch (error) {
            console.error('API Request Error:', error);
            throw error;
        }
    }

    async post(endpoint, data) {
        return this.request(endpoint, {
            method: 'POST',
            body: JSON.stringify(data)
        });
    }

    async get(endpoint) {
        return this.request(endpoint, { method: 'GET' });
    }

    // The sign-in call sets no headers of its own: a multipart body needs no
    // preflight, and the service's session rests on its cookie, not on a token.
    async login(email, password, lang = 'zh-CN') {
        try {
            const formData = new FormData();
            formData.append('email', email);
            formData.append('password', password);
            formData.append('lang', lang);

            const response = await fetch(this.baseUrl + '/admin/api_login.php', {
                method: 'POST',
                body: formData,
                credentials: 'include'
            });

            const data = await response.json();

            if (!response.ok || !data || !data.ok) {
                throw new Error((data && data.error) || '登录失败');
            }

            if (data.data) {
                localStorage.setItem('mirevane_user', JSON.stringify(data.data));
            }

            return data;
        } catch (error) {
            console.error('Login Error:', error);
            throw error;
        }
    }

    // Works on local storage alone; an unusable record, or one older than
    // 24 hours (86400 s), is removed.
    async checkAuth() {
        const stored = localStorage.getItem('mirevane_user');
        if (!stored) {
            return null;
        }

        let user;
        try {
            user = JSON.parse(stored);
        } catch (error) {
            console.error('检查登录状态错误:', error);
            localStorage.removeItem('mirevane_user');
            return null;
        }

        if (!user || !user.id || !user.email) {
            localStorage.removeItem('mirevane_user');
            return null;
        }

        const loginTime = user.login_time || 0;
        const now = Math.floor(Date.now() / 1000);
        if (loginTime > 0 && now - loginTime > 86400) {
            console.log('登录已过期');
            localStorage.removeItem('mirevane_user');
            return null;
        }

        return user;
    }

    // Clears only the local state; the service's cookie is left as it is.
    logout() {
        this.setToken(null);
        localStorage.removeItem('mirevane_user');
        window.location.href = 'index.html';
    }
}

const api = new ApiClient();
